// DocNumbers: the full-text index's key-to-document-number map, spread
// over a fixed number of maps by a hash of the key, so that threads filling
// a new index (an image read back at open) can each own some of them. Holds
// each key once; owns nothing beyond its maps and takes no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "base/object_key.h"

namespace tq::fts {

class DocNumbers {
 public:
  static constexpr size_t kShards = 16;
  using Shard = std::unordered_map<ObjectKey, uint32_t, ObjectKeyHash>;

  // The high bits: the maps themselves place keys by the low ones.
  static size_t shard_of(const ObjectKey& key) { return (ObjectKeyHash{}(key) >> 56) % kShards; }

  std::optional<uint32_t> find(const ObjectKey& key) const {
    const Shard& shard = shards_[shard_of(key)];
    const auto it = shard.find(key);
    if (it == shard.end()) return std::nullopt;
    return it->second;
  }
  bool contains(const ObjectKey& key) const { return shards_[shard_of(key)].contains(key); }
  // False, changing nothing, when the key has a number already.
  bool emplace(const ObjectKey& key, uint32_t doc) { return shards_[shard_of(key)].emplace(key, doc).second; }
  void erase(const ObjectKey& key) { shards_[shard_of(key)].erase(key); }
  // Room for this many keys in all, spread evenly.
  void reserve(size_t keys) {
    for (Shard& shard : shards_) shard.reserve(keys / kShards + keys / (4 * kShards) + 1);
  }
  size_t size() const {
    size_t n = 0;
    for (const Shard& shard : shards_) n += shard.size();
    return n;
  }
  template <typename Visit>
  void for_each(const Visit& visit) const {
    for (const Shard& shard : shards_)
      for (const auto& [key, doc] : shard) visit(key, doc);
  }
  // One map, for a thread that fills only keys of its shard.
  Shard& shard(size_t i) { return shards_[i]; }

  bool operator==(const DocNumbers&) const = default;

 private:
  std::array<Shard, kShards> shards_;
};

}  // namespace tq::fts
