/*
 * Keeps one statistic per key in a single hash map. Reads create or update entries, seeding adds
 * the live keys of the index that are still absent, and placement updates change only keys already
 * tracked.
 */
#include "store/access_tracker.h"

#include <algorithm>

#include "store/file_system.h"

namespace tq::store {

uint64_t key_time_ms(const ObjectKey& key) {
  uint64_t ms = 0;
  // The earlier byte ends up higher: six bytes 0, 0, 0, 0, 1, 2 give 1 * 256 + 2 = 258.
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | key.bytes[static_cast<size_t>(i)];
  return ms;
}

void AccessTracker::touch_keys(std::span<const ObjectKey> keys) {
  if (keys.empty()) return;
  touch_keys_at(keys, unix_millis_now());
}

void AccessTracker::touch_keys_at(std::span<const ObjectKey> keys, uint64_t now_ms) {
  for (const ObjectKey& key : keys) {
    auto [it, inserted] = map_.try_emplace(key, AccessStat{now_ms, 1, 0, false});
    if (inserted) continue;
    // The count stays at its maximum instead of wrapping to 0; a key listed twice counts twice.
    if (it->second.access_count != UINT32_MAX) ++it->second.access_count;
    it->second.last_access_ms = now_ms;
  }
}

void AccessTracker::seed_from_index(const KeyIndex& index) {
  map_.reserve(std::max(map_.size(), index.size()));
  for (const auto& [key, entry] : index.entries()) {
    if (entry.deleted) continue;
    // try_emplace leaves an existing statistic alone, so seeding after loads or reads loses
    // nothing.
    map_.try_emplace(key, AccessStat{key_time_ms(key), 0, 0, false});
  }
}

std::optional<AccessStat> AccessTracker::remove(const ObjectKey& key) {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  AccessStat stat = it->second;
  map_.erase(it);
  return stat;
}

void AccessTracker::set_placement(const ObjectKey& key, bool placed_cold, uint32_t record_bytes) {
  auto it = map_.find(key);
  if (it == map_.end()) return;
  it->second.placed_cold = placed_cold;
  it->second.record_bytes = record_bytes;
}

std::optional<AccessStat> AccessTracker::get(const ObjectKey& key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tq::store
