// StorageReports: the storage figures an open store keeps between
// measurements, behind their own mutex so that readers holding only shared
// access, the compaction pass and the daemon's measuring thread can each
// read or replace them: the last pass's report with the time it was made,
// the forgotten-record detail, and the report the daemon or an
// administration call last asked for. It measures nothing itself.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "store/storage_report.h"

namespace tq::engine {

// The last storage report with the time it was made (Unix milliseconds),
// reused while it is young, and the latest forgotten-record detail.
struct StorageReportCache {
  std::optional<std::pair<store::StorageReport, uint64_t>> latest;
  std::optional<store::TombstoneDetail> tombstone_detail;
  bool tombstone_detail_stale = false;
};

class StorageReports {
 public:
  // Runs `fn` on the cache under the mutex; `fn` must not call back in.
  void with_cache(const std::function<void(StorageReportCache&)>& fn);
  // The forgotten-record detail is to be measured again.
  void mark_tombstone_detail_stale();
  // Keeps a freshly measured forgotten-record detail.
  void keep_tombstone_detail(store::TombstoneDetail detail);
  // Whether the forgotten-record detail is missing, stale or old at `now`.
  bool tombstone_detail_due(uint64_t now_unix_ms);

  std::optional<store::StorageReport> requested();
  void set_requested(std::optional<store::StorageReport> report);
  // Keeps the report as the requested one unless a newer one is kept.
  void keep_requested_if_newer(store::StorageReport report);
  // The newest figures to show: a pass's report when one is kept, else the
  // requested one.
  std::optional<store::StorageReport> latest();

 private:
  std::mutex mutex_;
  StorageReportCache cache_;
  std::optional<store::StorageReport> requested_;
};

}  // namespace tq::engine
