// Selection of the m best (slot or key, distance) pairs under the index's
// ranking order: ascending distance under the IEEE total order (-0.0 before
// +0.0), ties by ascending key as a 16-byte big-endian value. NaN distances
// are dropped. Internal to the vector module.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/object_key.h"

namespace tq::vector {

// A signed integer whose order is the IEEE total order of the float.
inline int32_t total_order_key(float f) {
  int32_t bits = std::bit_cast<int32_t>(f);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

inline bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

class Shortlist {
 public:
  struct Entry {
    int32_t order;
    float distance;
    const ObjectKey* key;
    uint32_t slot;
  };

  explicit Shortlist(size_t m)
      : m_(m), trim_at_(m > SIZE_MAX / 2 ? SIZE_MAX : 2 * std::max<size_t>(m, 32)) {}

  void offer(uint32_t slot, const ObjectKey* key, float distance) {
    if (m_ == 0 || std::isnan(distance)) return;
    const int32_t order = total_order_key(distance);
    if (full_once_ && order > threshold_) return;
    entries_.push_back(Entry{order, distance, key, slot});
    // Keep the buffer bounded: every time it doubles past m, cut back to the
    // m best and raise the bar to the worst of those.
    if (entries_.size() >= trim_at_) trim();
  }

  // offer for `count` consecutive slots from first_slot, their keys and
  // distances side by side. Once the bar is set, runs of kernels::kRunLength
  // distances that are all above it are passed over several distances per
  // instruction, which is most of a large scan.
  void offer_range(uint32_t first_slot, const ObjectKey* keys, const float* distances, size_t count);

  // The distance of the worst kept entry once the list has been full: an
  // offer of a larger distance is dropped. None before that.
  std::optional<float> bar() const {
    if (!full_once_) return std::nullopt;
    return threshold_distance_;
  }

  // The kept entries, best first.
  std::vector<Entry> take_sorted() {
    if (entries_.size() > m_) trim();
    std::sort(entries_.begin(), entries_.end(), less);
    return std::move(entries_);
  }

  // The m best of several shortlists' entries, best first: the same entries
  // in the same order as one shortlist offered all of them would keep, since
  // the order is total (keys are distinct).
  static std::vector<Entry> merge_sorted(std::vector<std::vector<Entry>> parts, size_t m) {
    if (parts.empty()) return {};
    std::vector<Entry> all = std::move(parts.front());
    for (size_t i = 1; i < parts.size(); ++i) all.insert(all.end(), parts[i].begin(), parts[i].end());
    if (all.size() > m) {
      std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(m), all.end(), less);
      all.resize(m);
    }
    std::sort(all.begin(), all.end(), less);
    return all;
  }

 private:
  static bool less(const Entry& a, const Entry& b) {
    if (a.order != b.order) return a.order < b.order;
    return *a.key < *b.key;
  }

  void trim() {
    std::nth_element(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(m_ - 1), entries_.end(), less);
    entries_.resize(m_);
    const Entry* worst = &entries_.front();
    for (const Entry& e : entries_)
      if (e.order > worst->order) worst = &e;
    threshold_ = worst->order;
    threshold_distance_ = worst->distance;
    full_once_ = true;
  }

  size_t m_;
  size_t trim_at_;
  std::vector<Entry> entries_;
  bool full_once_ = false;
  int32_t threshold_ = 0;
  float threshold_distance_ = 0.0f;
};

}  // namespace tq::vector
