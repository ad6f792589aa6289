#include "vector/slot_table.h"

#include <algorithm>
#include <bit>

namespace tq::vector {

namespace {

constexpr size_t kLeastBuckets = 16;

uint64_t hash_of(const ObjectKey& key) { return static_cast<uint64_t>(ObjectKeyHash{}(key)); }

// Buckets for this many keys at most half full, so that probes stay short
// after an open's reserve.
size_t buckets_for(size_t entries) { return std::max(kLeastBuckets, std::bit_ceil(entries * 2)); }

bool over_full(size_t entries, size_t buckets) { return entries * 8 > buckets * 7; }

}  // namespace

size_t SlotTable::probe(const ObjectKey& key, uint64_t hash, std::span<const ObjectKey> keys) const {
  const size_t mask = buckets_.size() - 1;
  for (size_t at = home_of(hash);; at = (at + 1) & mask) {
    const uint64_t bucket = buckets_[at];
    if (bucket == 0 || (same_hash(bucket, hash) && keys[slot_in(bucket)] == key)) return at;
  }
}

std::optional<uint32_t> SlotTable::find(const ObjectKey& key, std::span<const ObjectKey> keys) const {
  if (size_ == 0) return std::nullopt;
  const uint64_t bucket = buckets_[probe(key, hash_of(key), keys)];
  if (bucket == 0) return std::nullopt;
  return slot_in(bucket);
}

std::pair<uint32_t, bool> SlotTable::try_emplace(const ObjectKey& key, uint32_t slot, std::span<const ObjectKey> keys) {
  if (over_full(size_ + 1, buckets_.size())) grow_to(buckets_for(size_ + 1));
  const uint64_t hash = hash_of(key);
  const size_t at = probe(key, hash, keys);
  if (buckets_[at] != 0) return {slot_in(buckets_[at]), false};
  buckets_[at] = bucket_of(hash, slot);
  size_ += 1;
  return {slot, true};
}

void SlotTable::reassign(const ObjectKey& key, uint32_t slot, std::span<const ObjectKey> keys) {
  if (size_ == 0) return;
  const uint64_t hash = hash_of(key);
  const size_t at = probe(key, hash, keys);
  if (buckets_[at] != 0) buckets_[at] = bucket_of(hash, slot);
}

void SlotTable::erase(const ObjectKey& key, std::span<const ObjectKey> keys) {
  if (size_ == 0) return;
  const size_t mask = buckets_.size() - 1;
  size_t hole = probe(key, hash_of(key), keys);
  if (buckets_[hole] == 0) return;
  buckets_[hole] = 0;
  size_ -= 1;
  // Later buckets of the run move back into the hole where their probe
  // passes it, so that no probe stops early at an empty bucket.
  for (size_t at = (hole + 1) & mask; buckets_[at] != 0; at = (at + 1) & mask) {
    const size_t home = home_of(buckets_[at]);
    // An entry whose home lies cyclically in (hole, at] is found without it.
    const bool stays = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
    if (stays) continue;
    buckets_[hole] = buckets_[at];
    buckets_[at] = 0;
    hole = at;
  }
}

void SlotTable::reserve(size_t entries) {
  if (over_full(entries, buckets_.size())) grow_to(buckets_for(entries));
}

void SlotTable::grow_to(size_t buckets) {
  std::vector<uint64_t> old = std::move(buckets_);
  buckets_.assign(buckets, 0);
  const size_t mask = buckets - 1;
  for (const uint64_t bucket : old) {
    if (bucket == 0) continue;
    size_t at = home_of(bucket);
    while (buckets_[at] != 0) at = (at + 1) & mask;
    buckets_[at] = bucket;
  }
}

}  // namespace tq::vector
