// Per-key read statistics behind hot and cold placement: how often and how
// recently a key was read, how large its record was when last moved, and
// whether it was last placed cold. The tracker has no lock of its own; the
// store keeps it behind a dedicated mutex so that readers holding only the
// store's read side can record reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>

#include "base/object_key.h"
#include "store/key_index.h"

namespace tq::store {

struct AccessStat {
  uint64_t last_access_ms = 0;
  uint32_t access_count = 0;
  uint32_t record_bytes = 0;
  bool placed_cold = false;

  bool operator==(const AccessStat&) const = default;
};

// The first 6 bytes of a ULID key, big-endian: its Unix milliseconds.
uint64_t key_time_ms(const ObjectKey& key);

class AccessTracker {
 public:
  using Map = std::unordered_map<ObjectKey, AccessStat, ObjectKeyHash>;

  // One read of each key at the current time (read once for the whole list).
  void touch_keys(std::span<const ObjectKey> keys);
  void touch_keys_at(std::span<const ObjectKey> keys, uint64_t now_ms);
  // Tracks every live key the tracker lacks, as never read since its creation.
  void seed_from_index(const KeyIndex& index);
  std::optional<AccessStat> remove(const ObjectKey& key);
  // After a compaction pass moved the key's record; untracked keys stay so.
  void set_placement(const ObjectKey& key, bool placed_cold, uint32_t record_bytes);
  // Puts a statistic in as it was saved.
  void load(const ObjectKey& key, const AccessStat& stat) { map_[key] = stat; }

  std::optional<AccessStat> get(const ObjectKey& key) const;
  const Map& entries() const { return map_; }
  size_t size() const { return map_.size(); }

 private:
  Map map_;
};

}  // namespace tq::store
