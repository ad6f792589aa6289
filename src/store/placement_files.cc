/*
 * Encodes and decodes two files that share one frame: magic, version, entry count, entries of a
 * fixed size, and a CRC-32C over all that precedes it. Writers start with file_head, append their
 * entries and pass the buffer to replace_file, which adds the checksum; readers take the entry
 * bytes from checked_entries and cut them at the offsets the writers used. The summary decodes
 * nothing: its totals come from the tracker in memory and only the age from the stats file.
 */
#include "store/placement_files.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <vector>

#include "base/crc32c.h"
#include "store/coding.h"
#include "store/replaced_file.h"

namespace tq::store {

namespace {

constexpr std::array<uint8_t, 4> kStatsMagic = {'T', 'Q', 'P', 'L'};
constexpr std::array<uint8_t, 4> kManifestMagic = {'T', 'Q', 'P', 'M'};
// Magic (4), version (2) and entry count (4), so the entries start at byte 10.
constexpr size_t kFixedBytes = 10;

// The entries' bytes after the checks both files share, or none.
std::optional<std::span<const uint8_t>> checked_entries(const std::vector<uint8_t>& b,
                                                        const std::array<uint8_t, 4>& magic, size_t entry_bytes) {
  // Each length test stands before the read or subtraction that relies on it: under 4 bytes, the
  // unsigned b.size() - 4 would wrap.
  if (b.size() < 4) return std::nullopt;
  const size_t body = b.size() - 4;
  if (base::crc32c(b.data(), body) != get_u32(b.data() + body)) return std::nullopt;
  if (b.size() < 8 || !std::equal(magic.begin(), magic.end(), b.begin())) return std::nullopt;
  if (b.size() < kFixedBytes || get_u16(b.data() + 4) != kPlacementFormatVersion) return std::nullopt;
  if (b.size() < kFixedBytes + 4) return std::nullopt;
  const uint64_t count = get_u32(b.data() + 6);
  // The count must account for every byte between head and checksum. Two stats entries make a file
  // of 80 bytes: the body is 76, less 10 is 66, which is 2 * 33.
  if (static_cast<uint64_t>(body - kFixedBytes) != count * entry_bytes) return std::nullopt;
  // The span points into `b`, so the caller must keep that vector while it reads the entries.
  return std::span<const uint8_t>(b.data() + kFixedBytes, body - kFixedBytes);
}

std::vector<uint8_t> file_head(const std::array<uint8_t, 4>& magic, size_t count, size_t entry_bytes) {
  std::vector<uint8_t> out;
  out.reserve(kFixedBytes + count * entry_bytes + 4);
  out.insert(out.end(), magic.begin(), magic.end());
  put_u16(out, kPlacementFormatVersion);
  put_u32(out, static_cast<uint32_t>(count));
  return out;
}

IoStatus replace_file(const fs::path& dir, std::string_view name, std::vector<uint8_t> bytes, FileSystem& fsys) {
  put_u32(bytes, base::crc32c(bytes.data(), bytes.size()));
  return replace_whole_file(dir, name, [&](WritableFile& file) { return write_all_at(file, 0, bytes); }, fsys);
}

}  // namespace

std::optional<AccessTracker::Map> placement_stats_load(const fs::path& dir, FileSystem& fsys) {
  auto bytes = read_whole_file(dir / kPlacementStatsName, fsys);
  if (!bytes) return std::nullopt;
  auto entries = checked_entries(*bytes, kStatsMagic, kPlacementStatsEntryBytes);
  if (!entries) return std::nullopt;
  AccessTracker::Map map;
  for (size_t pos = 0; pos < entries->size(); pos += kPlacementStatsEntryBytes) {
    const uint8_t* p = entries->data() + pos;
    // A flag byte other than 0 or 1 rejects the whole file, including the entries already decoded.
    if (p[32] > 1) return std::nullopt;
    map[ObjectKey::from_bytes(p)] = AccessStat{get_u64(p + 16), get_u32(p + 24), get_u32(p + 28), p[32] == 1};
  }
  return map;
}

IoStatus placement_stats_write(const fs::path& dir, const AccessTracker& tracker, FileSystem& fsys) {
  std::vector<uint8_t> out = file_head(kStatsMagic, tracker.size(), kPlacementStatsEntryBytes);
  for (const auto& [key, stat] : tracker.entries()) {
    // Order and widths must match the offsets placement_stats_load reads: key at 0, time at 16,
    // count at 24, bytes at 28, flag at 32.
    out.insert(out.end(), key.bytes.begin(), key.bytes.end());
    put_u64(out, stat.last_access_ms);
    put_u32(out, stat.access_count);
    put_u32(out, stat.record_bytes);
    out.push_back(stat.placed_cold ? 1 : 0);
  }
  return replace_file(dir, kPlacementStatsName, std::move(out), fsys);
}

SegmentClasses placement_manifest_read(const fs::path& dir, FileSystem& fsys) {
  SegmentClasses classes;
  auto bytes = read_whole_file(dir / kPlacementManifestName, fsys);
  if (!bytes) return classes;
  auto entries = checked_entries(*bytes, kManifestMagic, kPlacementManifestEntryBytes);
  if (!entries) return classes;
  for (size_t pos = 0; pos < entries->size(); pos += kPlacementManifestEntryBytes) {
    const uint8_t* p = entries->data() + pos;
    // Returns a fresh map, so the classes read so far are not used in part.
    if (p[8] > 1) return {};
    classes[get_u64(p)] = p[8] == 1;
  }
  return classes;
}

IoStatus placement_manifest_write(const fs::path& dir, const SegmentClasses& classes, FileSystem& fsys) {
  std::vector<uint8_t> out = file_head(kManifestMagic, classes.size(), kPlacementManifestEntryBytes);
  for (const auto& [id, cold] : classes) {
    put_u64(out, id);
    out.push_back(cold ? 1 : 0);
  }
  return replace_file(dir, kPlacementManifestName, std::move(out), fsys);
}

PlacementSummaryOut summarize_placement(const fs::path& dir, const AccessTracker& tracker) {
  PlacementSummaryOut s;
  s.tracked_keys = tracker.size();
  for (const auto& [key, stat] : tracker.entries()) s.tracked_bytes += stat.record_bytes;
  std::error_code ec;
  // With the error code a missing file does not throw: the age stays unset and the totals are
  // still returned.
  auto written = fs::last_write_time(dir / kPlacementStatsName, ec);
  if (ec) return s;
  auto written_sys = std::chrono::file_clock::to_sys(written);
  auto now = std::chrono::system_clock::now();
  // Must precede the cast below, where a negative difference would turn into a huge unsigned age.
  if (written_sys > now) return s;
  s.snapshot_age_ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - written_sys).count());
  return s;
}

}  // namespace tq::store
