/*
 * Turns segment measurements, the key index and an optional closer look at forgotten records into
 * one report, and the report into text for people. measure_store_for_report lists the folder,
 * measures the sealed segments and passes the results to summarize_segment_measurements, which
 * works from its arguments alone. The closer look runs apart from that: tombstone_detail_due says
 * when it is wanted, forgotten_record_locations picks the records and measure_tombstone_detail
 * reads them. Its result enters a summary as the detail argument, so the two halves of a report
 * may carry different measuring times.
 */
#include "store/storage_report.h"

#include <fmt/core.h>

#include <algorithm>

#include "store/access_tracker.h"
#include "store/segment_file.h"
#include "store/segment_reader.h"

namespace tq::store {

namespace {

using u128 = unsigned __int128;

constexpr uint64_t kOneDayMs = 86400000;
constexpr uint64_t kSevenDaysMs = 604800000;
constexpr uint64_t kThirtyDaysMs = 2592000000;
// One millisecond short of six hours (21,600,000), because tombstone_detail_due compares with >,
// so an age of exactly six hours is due.
constexpr uint64_t kDetailRefreshAfterMs = 21599999;

// One section of a kind other than EdgesIn, Provenance or Partition is enough to count as content.
// A body with no sections, or only those kinds, counts as a stub.
bool holds_content_for_detail(const DataBody& body) {
  return std::any_of(body.sections.begin(), body.sections.end(), [](const Section& s) {
    return s.kind != kind_byte(SectionKind::EdgesIn) && s.kind != kind_byte(SectionKind::Provenance) &&
           s.kind != kind_byte(SectionKind::Partition);
  });
}

}  // namespace

// Upper bounds are exclusive: 86,399,999 ms falls in bucket 0 and 86,400,000 ms in bucket 1. The
// result is a valid index into AgeBuckets.
size_t age_bucket(uint64_t age_ms) {
  if (age_ms < kOneDayMs) return 0;
  if (age_ms < kSevenDaysMs) return 1;
  if (age_ms < kThirtyDaysMs) return 2;
  return 3;
}

StorageReport summarize_segment_measurements(const SegmentMeasurements& measurements, uint64_t segment_count,
                                             uint64_t sealed_segment_count, uint64_t now_ms, const KeyIndex& index,
                                             uint8_t live_target_percent, const std::optional<TombstoneDetail>& detail) {
  StorageReport r;
  r.measured_at_unix_ms = now_ms;
  r.segment_count = segment_count;
  r.sealed_segment_count = sealed_segment_count;
  for (const auto& [id, m] : measurements) {
    // The first segment with a purge time sets the value and later ones can only widen the range;
    // when no segment has one, the report leaves it unset.
    if (m.first_purge_at)
      r.earliest_purge_unix_ms = r.earliest_purge_unix_ms ? std::min(*r.earliest_purge_unix_ms, *m.first_purge_at)
                                                          : *m.first_purge_at;
    if (m.last_purge_at)
      r.latest_purge_unix_ms =
          r.latest_purge_unix_ms ? std::max(*r.latest_purge_unix_ms, *m.last_purge_at) : *m.last_purge_at;
    const uint64_t kept = m.kept_bytes();
    r.payload_bytes += m.payload_bytes;
    r.live_bytes += kept;
    // The numbers are unsigned, so a segment whose kept bytes exceed its payload is left out here
    // instead of wrapping to a huge sum.
    if (m.payload_bytes >= kept) r.reclaimable_bytes += m.payload_bytes - kept;
    // Compares percentages without dividing, in 128 bits so that the products cannot overflow.
    // With a payload of 1000 and a target of 50, kept 499 gives 49,900 < 50,000 and counts, while
    // 500 does not. An empty payload gives 0 < 0 and does not count.
    if (static_cast<u128>(kept) * 100 < static_cast<u128>(m.payload_bytes) * live_target_percent)
      ++r.segments_below_live_target;
    r.segment_forgotten_bytes += m.forgotten_bytes;
    r.segment_stub_bytes += m.stub_bytes;
    r.segment_unsorted_bytes += m.unsorted_forgotten_bytes;
    // The part of the reclaimable bytes that unsorted records do not explain: payload 1000, kept
    // 700 and unsorted 100 add 300 to reclaimable_bytes and 200 here.
    if (m.payload_bytes >= kept && m.payload_bytes - kept >= m.unsorted_forgotten_bytes)
      r.unaccounted_bytes += m.payload_bytes - kept - m.unsorted_forgotten_bytes;
  }
  for (const auto& [key, entry] : index.entries()) {
    if (!entry.deleted) continue;
    ++r.tombstone_count;
    // Age here runs from the time in the key; the detail's buckets run from deleted_at, so one
    // record can fall in different buckets of the two tables.
    ++r.tombstones_by_created_age[age_bucket(elapsed_ms(now_ms, key_time_ms(key)))];
  }
  if (detail) {
    r.forgotten_content_bytes = detail->forgotten_content_bytes;
    r.forgotten_memory_content_bytes = detail->forgotten_memory_content_bytes;
    r.stub_bytes = detail->stub_bytes;
    r.tombstones_by_deleted_age = detail->tombstones_by_deleted_age;
    r.tombstone_detail_measured_at_unix_ms = detail->measured_at_unix_ms;
    r.tombstone_detail_truncated = detail->truncated;
  }
  return r;
}

EngineResult<StorageReport> measure_store_for_report(const fs::path& dir, uint64_t active_segment_id,
                                                     const KeyIndex& index, uint64_t now_ms,
                                                     const CompactionSettings& settings,
                                                     const std::optional<TombstoneDetail>& detail,
                                                     const RecordDocuments& documents, FileSystem& fsys) {
  auto listed = list_segment_files(dir, fsys);
  if (!listed.ok()) return make_err(EngineError::io(listed.error()));
  // Only these are measured, while segment_count below comes from the full listing and so includes
  // the active segment when it is listed.
  std::vector<uint64_t> sealed;
  for (uint64_t id : *listed)
    if (id != active_segment_id) sealed.push_back(id);
  MeasureOptions options;
  options.now_ms = now_ms;
  options.windows = RetentionWindows{kDefaultForgottenRetentionMs, kDefaultConnectorRetentionMs};
  TQ_ASSIGN_OR_RETURN(SegmentMeasurements m, measure_sealed_segments(dir, sealed, index, options, documents, fsys));
  return summarize_segment_measurements(m, listed->size(), sealed.size(), now_ms, index, settings.live_target_percent,
                                        detail);
}

std::vector<std::pair<uint64_t, uint64_t>> forgotten_record_locations(const KeyIndex& index) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& [key, e] : index.entries())
    if (e.deleted && e.record_type == record_type::kMemory) out.emplace_back(e.segment_id, e.offset);
  // Puts each segment's reads together in offset order, and decides which records a truncated
  // detail covers: those in the lowest segment ids.
  std::sort(out.begin(), out.end());
  return out;
}

TombstoneDetail measure_tombstone_detail(const fs::path& dir, const std::vector<std::pair<uint64_t, uint64_t>>& locations,
                                         uint64_t now_ms, const RecordDocuments& documents, FileSystem& fsys) {
  TombstoneDetail d;
  d.measured_at_unix_ms = now_ms;
  size_t n = locations.size();
  // The cap counts locations, not successful reads, so records that are skipped below use it up
  // too.
  if (n > kTombstoneDetailMaxRecords) {
    d.truncated = true;
    n = kTombstoneDetailMaxRecords;
  }
  SegmentWindowReaders reads(dir, fsys);
  for (size_t i = 0; i < n; ++i) {
    auto read = reads.read(locations[i].first, locations[i].second);
    if (!read.ok()) continue;
    const DataBody* data = as_data(read->record.body);
    if (!data) continue;
    const uint64_t length = read->bytes.size();
    if (holds_content_for_detail(*data)) {
      d.forgotten_content_bytes += length;
      if (!has_chunk_provenance(*data, documents)) d.forgotten_memory_content_bytes += length;
    } else {
      d.stub_bytes += length;
    }
    // Stubs are put in age buckets as well; a record without deleted_at adds its bytes but no age.
    if (data->header.deleted_at) ++d.tombstones_by_deleted_age[age_bucket(elapsed_ms(now_ms, *data->header.deleted_at))];
  }
  return d;
}

bool tombstone_detail_due(const std::optional<TombstoneDetail>& latest, bool stale, uint64_t now_ms) {
  return !latest || stale || elapsed_ms(now_ms, latest->measured_at_unix_ms) > kDetailRefreshAfterMs;
}

std::string format_storage_size(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static const char* const kUnits[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // Stops at GB, so bigger sizes only get a bigger number: 1536 bytes gives "1.5 KB", and 5120
  // times 1024^3 bytes gives "5120.0 GB".
  while (unit < 2 && value >= 1024.0) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// The first three sizes come from the tombstone detail and read "0 B" without one; the last comes
// from the segment measurements.
std::string forgotten_bytes_text(const StorageReport& report) {
  return "Forgotten data waiting to be purged: " + format_storage_size(report.forgotten_content_bytes) +
         (report.tombstone_detail_truncated ? " or more" : "") + " (" +
         format_storage_size(report.forgotten_memory_content_bytes) +
         " of it hand-saved memories). Stubs kept after purge: " + format_storage_size(report.stub_bytes) +
         ". Space a rewrite frees now: " + format_storage_size(report.reclaimable_bytes) + ".";
}

}  // namespace tq::store
