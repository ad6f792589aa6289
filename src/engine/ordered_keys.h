// OrderedKeys: a set of keys in ascending order, kept in sorted blocks of a
// few hundred keys each rather than a node per key, so that a million keys
// take 16 bytes each and the open fills them from a sorted list in one pass.
// Finds a key's neighbours for the ranking pass, and takes the writes'
// inserts and erases. Owns its blocks; takes no lock (the store's lock
// orders every change).
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "base/object_key.h"

namespace tq::workers {
class WorkerPool;
}

namespace tq::engine {

class OrderedKeys {
 public:
  OrderedKeys() = default;
  // Keys sorted ascending, each once.
  static OrderedKeys from_sorted(std::span<const ObjectKey> keys);
  // Keys in any order, repeats allowed: sorted first, then filled in one pass.
  static OrderedKeys of(std::vector<ObjectKey> keys);
  // The same, sorted on the pool's threads.
  static OrderedKeys of(std::vector<ObjectKey> keys, workers::WorkerPool& pool);

  // False, changing nothing, when the key is there already.
  bool insert(const ObjectKey& key);
  // False when the key is not there.
  bool erase(const ObjectKey& key);
  bool contains(const ObjectKey& key) const;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The greatest key below `key`, and the least key above it.
  std::optional<ObjectKey> before(const ObjectKey& key) const;
  std::optional<ObjectKey> after(const ObjectKey& key) const;
  // Every key, ascending.
  std::vector<ObjectKey> keys() const;
  // Hands `visit` the keys above `after` (every key without it) ascending,
  // or those below `before` (every key without it) descending, until it
  // answers false.
  template <typename Visit>
  void each_above(const std::optional<ObjectKey>& after, const Visit& visit) const;
  template <typename Visit>
  void each_below(const std::optional<ObjectKey>& before, const Visit& visit) const;

  bool operator==(const OrderedKeys& other) const { return size_ == other.size_ && keys() == other.keys(); }

 private:
  // The first block whose last key is not below `key`; blocks_.size() when
  // every key is below it.
  size_t block_for(const ObjectKey& key) const;

  // Each block non-empty and sorted, every key below the next block's first.
  std::vector<std::vector<ObjectKey>> blocks_;
  size_t size_ = 0;
};

template <typename Visit>
void OrderedKeys::each_above(const std::optional<ObjectKey>& after, const Visit& visit) const {
  size_t b = 0;
  size_t at = 0;
  if (after) {
    b = block_for(*after);
    if (b == blocks_.size()) return;
    const std::vector<ObjectKey>& block = blocks_[b];
    at = static_cast<size_t>(std::upper_bound(block.begin(), block.end(), *after) - block.begin());
  }
  for (; b < blocks_.size(); ++b, at = 0)
    for (; at < blocks_[b].size(); ++at)
      if (!visit(blocks_[b][at])) return;
}

template <typename Visit>
void OrderedKeys::each_below(const std::optional<ObjectKey>& before, const Visit& visit) const {
  // Where the keys not below `before` start: block `b`, place `at`, or past
  // the last block.
  size_t b = blocks_.size();
  size_t at = 0;
  if (before) {
    b = block_for(*before);
    if (b < blocks_.size()) {
      const std::vector<ObjectKey>& block = blocks_[b];
      at = static_cast<size_t>(std::lower_bound(block.begin(), block.end(), *before) - block.begin());
    }
  }
  for (;;) {
    if (at == 0) {
      if (b == 0) return;
      b -= 1;
      at = blocks_[b].size();
      continue;
    }
    at -= 1;
    if (!visit(blocks_[b][at])) return;
  }
}

}  // namespace tq::engine
