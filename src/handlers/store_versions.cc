/*
 * Builds the same kind of version text and checkpoint age straight from the store folder, without
 * a store object. format_versions_text asks the store module for the versions found on disk and
 * compares them with the build's own; newest_checkpoint_age lists the checkpoints and reads one
 * file's modification time.
 */
#include "handlers/store_versions.h"

#include <chrono>
#include <system_error>

#include "store/checkpoint.h"
#include "store/placement_files.h"
#include "store/segment_file.h"

namespace tq::handlers {
namespace {

std::string format_part(std::string_view name, uint16_t version) {
  const std::string v = std::to_string(version);
  return std::string(name) + " " + v + " (reads " + v + "-" + v;
}

}  // namespace

std::string format_versions_text(const std::filesystem::path& store_dir) {
  bool newer_on_disk = false;

  std::string segments = "none on disk";
  if (auto found = store::newest_segment_version(store_dir)) {
    const auto [lowest, highest] = *found;
    // One shared version prints as "on disk 1", a mix as "on disk 1-2".
    segments = lowest == highest ? "on disk " + std::to_string(highest)
                                 : "on disk " + std::to_string(lowest) + "-" + std::to_string(highest);
    // The highest version decides: with a build at 1, segments 1 to 2 on disk bring the update
    // sentence.
    newer_on_disk = newer_on_disk || highest > store::kSegmentFormatVersion;
  }
  std::string checkpoint = "none on disk";
  if (auto found = store::newest_checkpoint_version(store_dir); found && found->has_magic) {
    checkpoint = "on disk " + std::to_string(found->format_version);
    newer_on_disk = newer_on_disk || found->format_version > store::kCheckpointFormatVersion;
  }

  std::string text = format_part("segment", store::kSegmentFormatVersion) + ", " + segments + "), " +
                     format_part("checkpoint", store::kCheckpointFormatVersion) + ", " + checkpoint + "), " +
                     format_part("placement", store::kPlacementFormatVersion) + ")";
  if (newer_on_disk) text += "; some files were written by a newer TavelQuorn than this one, so update TavelQuorn";
  return text;
}

std::optional<uint64_t> newest_checkpoint_age(const std::filesystem::path& store_dir) {
  auto ids = store::list_checkpoint_ids(store_dir);
  // An empty list has to return here, because back() below needs an element; the last id is taken
  // as the newest.
  if (!ids.ok() || ids->empty()) return std::nullopt;
  std::error_code ec;
  // The error_code overload reports a failure, such as a file removed since the listing, without
  // throwing.
  const auto modified = std::filesystem::last_write_time(store::checkpoint_file_path(store_dir, ids->back()), ec);
  if (ec) return std::nullopt;
  // The file clock may have another epoch, so its time is converted before it is compared with the
  // system clock.
  const auto modified_at = std::chrono::file_clock::to_sys(modified);
  const auto now = std::chrono::system_clock::now();
  if (modified_at >= now) return 0;
  // The cast drops the fraction: 2.9 seconds gives 2.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - modified_at).count());
}

}  // namespace tq::handlers
