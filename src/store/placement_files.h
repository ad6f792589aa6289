// The two small files that carry placement across restarts: the access
// statistics (`placement.stats`, magic "TQPL") and the class of each segment
// a placement pass wrote (`placement.manifest`, magic "TQPM"), each checked
// whole by a CRC-32C and replaced whole through a unique temporary file and
// a rename; and the placement summary that diagnostics shows. A damaged or
// missing file reads as absent. Only the holder of the store lock writes
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/access_tracker.h"
#include "base/engine_error.h"
#include "store/file_system.h"
#include "store/segment_measurement.h"

namespace tq::store {

inline constexpr std::string_view kPlacementStatsName = "placement.stats";
inline constexpr std::string_view kPlacementManifestName = "placement.manifest";
inline constexpr uint16_t kPlacementFormatVersion = 1;
inline constexpr size_t kPlacementStatsEntryBytes = 33;
inline constexpr size_t kPlacementManifestEntryBytes = 9;

// The saved statistics; none when the file is missing or unusable.
std::optional<AccessTracker::Map> placement_stats_load(const fs::path& dir, FileSystem& fsys);
IoStatus placement_stats_write(const fs::path& dir, const AccessTracker& tracker,
                               FileSystem& fsys);

// Segment id -> cold flag; empty when the file is missing or unusable.
SegmentClasses placement_manifest_read(const fs::path& dir, FileSystem& fsys);
IoStatus placement_manifest_write(const fs::path& dir, const SegmentClasses& classes,
                                  FileSystem& fsys);

struct PlacementSummaryOut {
  uint64_t tracked_keys = 0;
  uint64_t tracked_bytes = 0;
  // Since `placement.stats` was last written; none before the first save or
  // when its time lies in the future.
  std::optional<uint64_t> snapshot_age_ms;

  bool operator==(const PlacementSummaryOut&) const = default;
};
PlacementSummaryOut summarize_placement(const fs::path& dir, const AccessTracker& tracker);

}  // namespace tq::store
