// SlotTable: the sidecar's key-to-slot map, an open-addressed array of slot
// numbers that finds a key through the sidecar's own list of keys (slot ->
// key), so that it holds eight bytes a bucket instead of a node per key: an
// open enters a million keys, and a node each cost it a second of one
// thread and some forty megabytes. Each bucket keeps the high half of its
// key's hash beside the slot: its home bucket is found from that half, so
// growing reads no key, and a probe reads a key only when the half
// matches. Owns its array; takes no lock (the sidecar's owner orders every
// change).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/object_key.h"

namespace tq::vector {

class SlotTable {
 public:
  // Every call is handed the keys by slot: `keys[slot]` is the key entered
  // under that slot, for every slot entered before the call.
  std::optional<uint32_t> find(const ObjectKey& key, std::span<const ObjectKey> keys) const;
  // The key's slot and false, or `slot` entered for it and true.
  std::pair<uint32_t, bool> try_emplace(const ObjectKey& key, uint32_t slot, std::span<const ObjectKey> keys);
  // Gives an entered key another slot (the sidecar moving its last slot
  // into a hole); `keys` still names the key under its old slot.
  void reassign(const ObjectKey& key, uint32_t slot, std::span<const ObjectKey> keys);
  // Takes the key out; absent keys are ignored.
  void erase(const ObjectKey& key, std::span<const ObjectKey> keys);
  // Room for this many keys without growing.
  void reserve(size_t entries);
  size_t size() const { return size_; }

 private:
  // A bucket: the hash's high half, then the slot plus one (0: empty).
  static uint64_t bucket_of(uint64_t hash, uint32_t slot) {
    return (hash & ~uint64_t{0xFFFFFFFF}) | (slot + uint64_t{1});
  }
  static uint32_t slot_in(uint64_t bucket) { return static_cast<uint32_t>(bucket) - 1; }
  static bool same_hash(uint64_t bucket, uint64_t hash) { return (bucket ^ hash) >> 32 == 0; }
  // Where a probe for this hash (or a bucket holding it) starts.
  size_t home_of(uint64_t hash_or_bucket) const { return (hash_or_bucket >> 32) & (buckets_.size() - 1); }
  // The bucket holding the key, or the empty one where the probe ended.
  size_t probe(const ObjectKey& key, uint64_t hash, std::span<const ObjectKey> keys) const;
  void grow_to(size_t buckets);

  std::vector<uint64_t> buckets_;  // a power of two long, at most seven eighths full
  size_t size_ = 0;
};

}  // namespace tq::vector
