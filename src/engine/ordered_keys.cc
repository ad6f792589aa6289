/*
 * Keeps a set of distinct keys in order as a list of sorted blocks, so an insert or erase shifts
 * keys within one block instead of the whole set. Searches first find a block by its last key,
 * then search inside it. This relies on blocks that are never empty, are sorted inside and ascend
 * from one to the next, with size_ equal to the keys in all of them; insert and erase maintain
 * that.
 */
#include "engine/ordered_keys.h"

#include <algorithm>
#include <functional>

#include "workers/sort_in_parts.h"

namespace tq::engine {

namespace {

// Keys a block is filled with from a sorted list; an insert that takes a
// block past twice this splits it, so an insert moves at most a few
// kilobytes.
constexpr size_t kBlockKeys = 256;
// Fewer keys than this are sorted in one part.
constexpr size_t kLeastKeysPerSortPart = 16384;

}  // namespace

// The keys must already be sorted and distinct, which both of() overloads see to. 600 keys reserve
// (600 + 255) / 256 = 3 blocks and fill them with 256, 256 and 88.
OrderedKeys OrderedKeys::from_sorted(std::span<const ObjectKey> keys) {
  OrderedKeys out;
  out.blocks_.reserve((keys.size() + kBlockKeys - 1) / kBlockKeys);
  for (size_t at = 0; at < keys.size(); at += kBlockKeys) {
    const auto first = keys.begin() + static_cast<ptrdiff_t>(at);
    out.blocks_.emplace_back(first, first + static_cast<ptrdiff_t>(std::min(kBlockKeys, keys.size() - at)));
  }
  out.size_ = keys.size();
  return out;
}

OrderedKeys OrderedKeys::of(std::vector<ObjectKey> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return from_sorted(keys);
}

OrderedKeys OrderedKeys::of(std::vector<ObjectKey> keys, workers::WorkerPool& pool) {
  workers::sort_in_parts(keys, std::less<ObjectKey>(), pool, kLeastKeysPerSortPart);
  // Duplicates are dropped after the merge, because equal keys may have been sorted in different
  // parts.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return from_sorted(keys);
}

// Gives the first block whose last key is not below `key`, or blocks_.size() when `key` is above
// them all. With blocks ending in 10, 20 and 30, key 20 gives 1 and key 31 gives 3.
size_t OrderedKeys::block_for(const ObjectKey& key) const {
  const auto it = std::partition_point(blocks_.begin(), blocks_.end(),
                                       [&](const std::vector<ObjectKey>& block) { return block.back() < key; });
  return static_cast<size_t>(it - blocks_.begin());
}

bool OrderedKeys::insert(const ObjectKey& key) {
  if (blocks_.empty()) {
    blocks_.push_back({key});
    size_ = 1;
    return true;
  }
  // Above every key: the last block takes it.
  const size_t b = std::min(block_for(key), blocks_.size() - 1);
  std::vector<ObjectKey>& block = blocks_[b];
  const auto at = std::lower_bound(block.begin(), block.end(), key);
  if (at != block.end() && *at == key) return false;
  block.insert(at, key);
  size_ += 1;
  // The 513th key splits the block into 256 and 257. `block` must not be used after the insert
  // below, which can move the blocks.
  if (block.size() > 2 * kBlockKeys) {
    std::vector<ObjectKey> upper(block.begin() + static_cast<ptrdiff_t>(kBlockKeys), block.end());
    block.resize(kBlockKeys);
    blocks_.insert(blocks_.begin() + static_cast<ptrdiff_t>(b) + 1, std::move(upper));
  }
  return true;
}

bool OrderedKeys::erase(const ObjectKey& key) {
  const size_t b = block_for(key);
  if (b == blocks_.size()) return false;
  std::vector<ObjectKey>& block = blocks_[b];
  const auto at = std::lower_bound(block.begin(), block.end(), key);
  if (at == block.end() || *at != key) return false;
  block.erase(at);
  size_ -= 1;
  // An empty block must go, since block_for reads the last key of the blocks it visits.
  if (block.empty()) blocks_.erase(blocks_.begin() + static_cast<ptrdiff_t>(b));
  return true;
}

bool OrderedKeys::contains(const ObjectKey& key) const {
  const size_t b = block_for(key);
  return b < blocks_.size() && std::binary_search(blocks_[b].begin(), blocks_[b].end(), key);
}

// `key` need not be in the set. With blocks {1, 5} and {9, 12}, before(9) finds nothing lower in
// its own block and takes 5 from the previous one, before(20) gives 12 and before(1) gives none.
std::optional<ObjectKey> OrderedKeys::before(const ObjectKey& key) const {
  const size_t b = block_for(key);
  if (b < blocks_.size()) {
    const std::vector<ObjectKey>& block = blocks_[b];
    const auto at = std::lower_bound(block.begin(), block.end(), key);
    if (at != block.begin()) return *std::prev(at);
  }
  if (b == 0) return std::nullopt;
  return blocks_[b - 1].back();
}

std::optional<ObjectKey> OrderedKeys::after(const ObjectKey& key) const {
  // The first block with a key above `key` holds the answer.
  const auto it = std::partition_point(blocks_.begin(), blocks_.end(),
                                       [&](const std::vector<ObjectKey>& block) { return !(key < block.back()); });
  if (it == blocks_.end()) return std::nullopt;
  // Never the block's end, because the chosen block's last key is above `key`.
  return *std::upper_bound(it->begin(), it->end(), key);
}

std::vector<ObjectKey> OrderedKeys::keys() const {
  std::vector<ObjectKey> out;
  out.reserve(size_);
  for (const auto& block : blocks_) out.insert(out.end(), block.begin(), block.end());
  return out;
}

}  // namespace tq::engine
