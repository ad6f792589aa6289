/*
 * Offers side-by-side keys and distances in runs, passing over runs that lie wholly above the bar
 * once there is one, then offers the tail singly.
 */
#include "vector/shortlist.h"

#include "vector/kernels.h"

namespace tq::vector {

void Shortlist::offer_range(uint32_t first_slot, const ObjectKey* keys, const float* distances, size_t count) {
  constexpr size_t kRun = kernels::kRunLength;
  size_t i = 0;
  for (;;) {
    // The bar is read again each turn, as the offers below may have lowered it.
    if (full_once_) i += kernels::first_run_at_or_below(distances + i, count - i, threshold_);
    if (i + kRun > count) break;
    for (size_t l = 0; l < kRun; ++l) offer(first_slot + static_cast<uint32_t>(i + l), keys + i + l, distances[i + l]);
    i += kRun;
  }
  for (; i < count; ++i) offer(first_slot + static_cast<uint32_t>(i), keys + i, distances[i]);
}

}  // namespace tq::vector
