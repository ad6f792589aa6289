/*
 * Keeps one set of forgotten-record figures per segment id in a map behind a mutex. Lookups hand
 * out copies, so a caller never holds a reference into the map while another thread changes it.
 */
#include "store/segment_stats_cache.h"

#include <algorithm>

namespace tq::store {

void DeletedAtRange::note(uint64_t deleted_at) {
  oldest = oldest ? std::min(*oldest, deleted_at) : deleted_at;
  newest = newest ? std::max(*newest, deleted_at) : deleted_at;
}

std::optional<ForgottenSegmentStats> SegmentStatsCache::get(uint64_t segment_id) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(segment_id);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void SegmentStatsCache::put(uint64_t segment_id, const ForgottenSegmentStats& stats) {
  std::lock_guard lock(mu_);
  map_[segment_id] = stats;
}

void SegmentStatsCache::remove(uint64_t segment_id) {
  std::lock_guard lock(mu_);
  map_.erase(segment_id);
}

void SegmentStatsCache::update(std::span<const uint64_t> removed,
                               const std::vector<std::pair<uint64_t, ForgottenSegmentStats>>& added) {
  std::lock_guard lock(mu_);
  // Removals run first, so an id in both lists ends with its new figures.
  for (uint64_t id : removed) map_.erase(id);
  for (const auto& [id, stats] : added) map_[id] = stats;
}

size_t SegmentStatsCache::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

}  // namespace tq::store
