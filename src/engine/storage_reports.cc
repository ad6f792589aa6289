/*
 * Each method takes the one mutex for its whole length and passes reports by value, so callers
 * never hold a reference into the guarded fields, except inside the function given to with_cache.
 */
#include "engine/storage_reports.h"

namespace tq::engine {

void StorageReports::with_cache(const std::function<void(StorageReportCache&)>& fn) {
  std::lock_guard guard(mutex_);
  fn(cache_);
}

// Only the flag changes; the old detail stays readable until a new one replaces it.
void StorageReports::mark_tombstone_detail_stale() {
  std::lock_guard guard(mutex_);
  cache_.tombstone_detail_stale = true;
}

void StorageReports::keep_tombstone_detail(store::TombstoneDetail detail) {
  std::lock_guard guard(mutex_);
  cache_.tombstone_detail = std::move(detail);
  cache_.tombstone_detail_stale = false;
}

bool StorageReports::tombstone_detail_due(uint64_t now_unix_ms) {
  std::lock_guard guard(mutex_);
  // The store:: prefix picks the free function that decides; without it the name would find this
  // member.
  return store::tombstone_detail_due(cache_.tombstone_detail, cache_.tombstone_detail_stale, now_unix_ms);
}

std::optional<store::StorageReport> StorageReports::requested() {
  std::lock_guard guard(mutex_);
  return requested_;
}

void StorageReports::set_requested(std::optional<store::StorageReport> report) {
  std::lock_guard guard(mutex_);
  requested_ = std::move(report);
}

void StorageReports::keep_requested_if_newer(store::StorageReport report) {
  std::lock_guard guard(mutex_);
  // On equal times the incoming report wins: with 1000 kept, another 1000 replaces it and 999 is
  // dropped.
  if (!requested_ || report.measured_at_unix_ms >= requested_->measured_at_unix_ms) requested_ = std::move(report);
}

std::optional<store::StorageReport> StorageReports::latest() {
  std::lock_guard guard(mutex_);
  if (cache_.latest) return cache_.latest->first;
  return requested_;
}

}  // namespace tq::engine
