// RankMap: each key's 1-based place in one search's hit list, looked up for
// every candidate a fusion round weighs. A word search of common words hits
// most of a large store, and the map is filled for every hit on every
// recall and duplicate check, so the entries live in one open-addressed
// array: filling it allocates once, not once per key. Ranks start at 1, so
// rank 0 marks an empty slot. No lock; a finished map may be read by
// several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/object_key.h"

namespace tq::engine {

class RankMap {
 public:
  using value_type = std::pair<ObjectKey, uint32_t>;
  using const_iterator = const value_type*;

  RankMap() = default;
  // Room for `expected` keys without growing.
  explicit RankMap(size_t expected);

  // Gives the key this rank (at least 1), replacing any earlier one.
  void assign(const ObjectKey& key, uint32_t rank);

  // The key's entry, or end() when it has no rank.
  const_iterator find(const ObjectKey& key) const;
  const_iterator end() const { return nullptr; }
  bool contains(const ObjectKey& key) const { return find(key) != end(); }
  // The key's rank; throws std::out_of_range when it has none.
  uint32_t at(const ObjectKey& key) const;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  size_t slot_for(const ObjectKey& key) const;
  void grow();

  std::vector<value_type> slots_;  // a power of two long, at most half full
  size_t size_ = 0;
};

}  // namespace tq::engine
