// The store's storage report: how its sealed segments are used (live,
// forgotten and reclaimable bytes, when forgotten content becomes
// purgeable), the tombstones by age, and the slower look at the forgotten
// memories themselves (TombstoneDetail), with the one-sentence summary that
// diagnostics shows. Measures through segment_measurement.h and reads
// forgotten records through the shared record reader; writes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/compaction_inputs.h"
#include "base/engine_error.h"
#include "store/file_system.h"
#include "store/key_index.h"
#include "store/record_documents.h"
#include "store/segment_measurement.h"

namespace tq::store {

// Age buckets: under 1 day, under 7 days, under 30 days, the rest.
using AgeBuckets = std::array<uint64_t, 4>;
size_t age_bucket(uint64_t age_ms);

inline constexpr size_t kTombstoneDetailMaxRecords = 300000;

struct TombstoneDetail {
  uint64_t measured_at_unix_ms = 0;
  uint64_t forgotten_content_bytes = 0;         // forgotten memories still holding content
  uint64_t forgotten_memory_content_bytes = 0;  // the part saved by hand
  uint64_t stub_bytes = 0;
  AgeBuckets tombstones_by_deleted_age{};
  bool truncated = false;  // more than 300,000 forgotten memories; only those were read

  bool operator==(const TombstoneDetail&) const = default;
};

struct StorageReport {
  std::optional<uint64_t> earliest_purge_unix_ms;
  std::optional<uint64_t> latest_purge_unix_ms;
  uint64_t measured_at_unix_ms = 0;
  uint64_t segment_count = 0;
  uint64_t sealed_segment_count = 0;
  uint64_t payload_bytes = 0;
  uint64_t live_bytes = 0;  // kept bytes: live records and classified tombstones
  uint64_t reclaimable_bytes = 0;
  uint64_t segments_below_live_target = 0;
  uint64_t tombstone_count = 0;
  AgeBuckets tombstones_by_created_age{};
  // From the latest TombstoneDetail; zero without one.
  uint64_t forgotten_content_bytes = 0;
  uint64_t forgotten_memory_content_bytes = 0;
  uint64_t stub_bytes = 0;
  AgeBuckets tombstones_by_deleted_age{};
  uint64_t tombstone_detail_measured_at_unix_ms = 0;
  bool tombstone_detail_truncated = false;
  // Sums over the sealed segments' measurements.
  uint64_t segment_forgotten_bytes = 0;
  uint64_t segment_stub_bytes = 0;
  uint64_t segment_unsorted_bytes = 0;
  uint64_t unaccounted_bytes = 0;

  bool operator==(const StorageReport&) const = default;
};

// The report from measurements of the sealed segments, the key index's
// tombstones and the latest detail.
StorageReport summarize_segment_measurements(const SegmentMeasurements& measurements, uint64_t segment_count,
                                             uint64_t sealed_segment_count, uint64_t now_ms, const KeyIndex& index,
                                             uint8_t live_target_percent, const std::optional<TombstoneDetail>& detail);

// Lists the folder and measures every segment but the active one with the
// report's fixed windows (30 days for memories, 1 day for connector pieces).
EngineResult<StorageReport> measure_store_for_report(const fs::path& dir, uint64_t active_segment_id,
                                                     const KeyIndex& index, uint64_t now_ms,
                                                     const CompactionSettings& settings,
                                                     const std::optional<TombstoneDetail>& detail,
                                                     const RecordDocuments& documents, FileSystem& fsys);

// (segment id, offset) of every forgotten memory record, ascending.
std::vector<std::pair<uint64_t, uint64_t>> forgotten_record_locations(const KeyIndex& index);

// Reads at most 300,000 of the locations, skipping records it cannot read.
TombstoneDetail measure_tombstone_detail(const fs::path& dir, const std::vector<std::pair<uint64_t, uint64_t>>& locations,
                                         uint64_t now_ms, const RecordDocuments& documents, FileSystem& fsys);

// A new detail is due when there is none, when it was marked stale, or when
// it is at least six hours old.
bool tombstone_detail_due(const std::optional<TombstoneDetail>& latest, bool stale, uint64_t now_ms);

// "1023 B", "1.5 KB", "2.0 MB", "3.1 GB".
std::string format_storage_size(uint64_t bytes);

// "Forgotten data waiting to be purged: ... Space a rewrite frees now: ...."
std::string forgotten_bytes_text(const StorageReport& report);

}  // namespace tq::store
