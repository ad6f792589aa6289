/*
 * Turns optional text values into byte and millisecond limits, and assembles the settings of a
 * compaction pass. The pass settings combine fixed thresholds, the caller's relocation cap and a
 * selective flag derived from a stamp file. Unusable input leads to a default or to no stamp, and
 * is not reported as an error.
 */
#include "store/compaction_settings.h"

#include "base/settings.h"

namespace tq::store {

namespace {

constexpr uint64_t kDefaultRelocatedBytes = 268435456;
constexpr uint64_t kLargestMebibytes = 17592186044415;  // UINT64_MAX >> 20
constexpr uint64_t kHourMs = 3600000;
constexpr uint64_t kDefaultConnectorRetentionHours = 24;
constexpr uint64_t kMaxStampBytes = 64;

}  // namespace

uint64_t max_relocated_bytes_from(const std::optional<std::string>& value) {
  auto mb = base::parse_count(value);
  if (!mb) return kDefaultRelocatedBytes;
  // One mebibyte more, 17592186044416, shifted left by 20 bits would be 2^64 and wrap to 0.
  if (*mb > kLargestMebibytes) return UINT64_MAX;
  return *mb << 20;
}

uint64_t connector_retention_hours_from(const std::optional<std::string>& value) {
  return base::read_count_in_range(value, 1, 720, kDefaultConnectorRetentionHours) * kHourMs;
}

std::optional<uint64_t> read_purge_selection_stamp(const fs::path& dir, FileSystem& fsys) {
  auto file = fsys.open_readable(dir / kPurgeSelectionStampName);
  if (!file.ok()) return std::nullopt;
  // The extra byte reveals a file that is too long: reading 65 bytes rejects it, where a 64-byte
  // buffer would silently cut it.
  uint8_t buf[kMaxStampBytes + 1];
  auto got = (*file)->read_at(0, buf, sizeof buf);
  if (!got.ok() || *got > kMaxStampBytes) return std::nullopt;
  return base::parse_count(std::string(reinterpret_cast<const char*>(buf), *got));
}

uint8_t selective_flag(const std::optional<uint64_t>& stamp, uint64_t now_ms) {
  // The first comparison keeps the subtraction from wrapping. A stamp of 1000 gives 0 until
  // 86400999 and 1 from 86401000 on.
  if (stamp && *stamp <= now_ms && now_ms - *stamp < kPurgeSelectionQuietMs) return 0;
  return 1;
}

CompactionSettings compaction_settings(const fs::path& dir, uint64_t now_ms, uint64_t max_relocated_bytes,
                                       FileSystem& fsys) {
  CompactionSettings s;
  s.small_segment_bytes = 4194304;
  s.min_small_segments = 8;
  s.max_relocated_bytes = max_relocated_bytes;
  s.live_target_percent = 70;
  s.misplaced_percent = 30;
  s.selective = selective_flag(read_purge_selection_stamp(dir, fsys), now_ms);
  return s;
}

}  // namespace tq::store
