/*
 * Turns file versions that were read beforehand into one line of report text, and the newest
 * checkpoint's modification time into an age. Both work from their arguments and the build's own
 * format versions; the caller supplies the current time.
 */
#include "handlers/status/store_versions.h"

#include "store/placement_files.h"
#include "store/segment_file.h"

namespace tq::handlers {
namespace {

// Leaves the bracket open for the caller to add what is on disk: "segment" at version 1 gives
// "segment 1 (reads 1-1".
std::string format_part(std::string_view name, uint16_t version) {
  const std::string v = std::to_string(version);
  return std::string(name) + " " + v + " (reads " + v + "-" + v;
}

}  // namespace

std::string format_versions_text(const store::FileVersions& versions) {
  bool newer_on_disk = false;

  std::string segments = "none on disk";
  if (versions.segments) {
    const auto [lowest, highest] = *versions.segments;
    segments = lowest == highest ? "on disk " + std::to_string(highest)
                                 : "on disk " + std::to_string(lowest) + "-" + std::to_string(highest);
    newer_on_disk = newer_on_disk || highest > store::kSegmentFormatVersion;
  }
  std::string checkpoint = "none on disk";
  // A checkpoint file without its magic is worded as "none on disk", and its version is not
  // compared.
  if (const auto& found = versions.newest_checkpoint; found && found->has_magic) {
    checkpoint = "on disk " + std::to_string(found->format_version);
    newer_on_disk = newer_on_disk || found->format_version > store::kCheckpointFormatVersion;
  }

  std::string text = format_part("segment", store::kSegmentFormatVersion) + ", " + segments + "), " +
                     format_part("checkpoint", store::kCheckpointFormatVersion) + ", " + checkpoint + "), " +
                     format_part("placement", store::kPlacementFormatVersion) + ")";
  if (newer_on_disk) text += "; some files were written by a newer TavelQuorn than this one, so update TavelQuorn";
  return text;
}

std::optional<uint64_t> newest_checkpoint_age(const store::FileVersions& versions, int64_t now_unix_ms) {
  if (!versions.newest_checkpoint_modified_ms) return std::nullopt;
  const int64_t modified = *versions.newest_checkpoint_modified_ms;
  // Without this return, a negative difference would wrap to a huge unsigned age.
  if (modified >= now_unix_ms) return 0;
  return static_cast<uint64_t>((now_unix_ms - modified) / 1000);
}

}  // namespace tq::handlers
