#include "vector/exact_distances.h"

#include <cmath>
#include <vector>

#include "vector/kernels.h"
#include "vector/normalise.h"

namespace tq::vector {

void exact_distances_of(const EmbeddingRecords& records, std::span<const float> unit_query,
                        std::span<const ObjectKey> keys, float* distance, uint8_t* scored) {
  constexpr size_t kLanes = kernels::kLanes;
  const size_t width = unit_query.size();
  std::vector<float> block(width * kLanes), row(width);
  // The norm's sum of squares is the distance from zero: 0 - v is -v
  // exactly, and its square is v's.
  const std::vector<float> zero(width, 0.0f);
  const std::unique_ptr<EmbeddingRecords::VectorReader> vectors = records.vector_reader();
  size_t key_of_lane[kLanes];
  size_t lanes = 0;
  const auto finish_block = [&] {
    for (size_t l = lanes; l < kLanes; ++l)
      for (size_t c = 0; c < width; ++c) block[c * kLanes + l] = 0.0f;
    float sums[kLanes], divisors[kLanes], out[kLanes];
    kernels::l2_blocks(zero.data(), block.data(), width, 1, sums);
    for (size_t l = 0; l < kLanes; ++l) {
      const float norm = std::sqrt(sums[l]);
      // A vector at or below the floor stays as it is: x / 1 is x.
      divisors[l] = norm > kNormFloor ? norm : 1.0f;
    }
    kernels::divide_lanes(block.data(), width, divisors);
    kernels::l2_blocks(unit_query.data(), block.data(), width, 1, out);
    for (size_t l = 0; l < lanes; ++l) {
      distance[key_of_lane[l]] = out[l];
      scored[key_of_lane[l]] = 1;
    }
    lanes = 0;
  };
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::optional<IndexedKey> entry = records.find(keys[i]);
    if (!entry) continue;
    if (!vectors->read(entry->location, row)) continue;
    for (size_t c = 0; c < width; ++c) block[c * kLanes + lanes] = row[c];
    key_of_lane[lanes++] = i;
    if (lanes == kLanes) finish_block();
  }
  if (lanes > 0) finish_block();
}

}  // namespace tq::vector
