// Restoring one snapshot of a backup destination into a fresh folder: every
// blob of the snapshot read, authenticated and checked against its manifest
// entry, every segment written as its own file, and the assembled set
// certified before the restore reports success (headers against the
// manifest, compaction outputs and the set of segment ids against what the
// snapshot's checkpoint vouches for, a clean full scan, log sequence
// numbers in order). The folder is left holding only the segment files,
// "sync_scope.json", the connector registry the snapshot carried
// ("connectors.json") and its settings files (snapshot_settings.h); the
// store is rebuilt from its segments when it is first opened. Reads the destination only; writes only inside the target
// folder, and a restore that fails removes again exactly the files and
// folders it created, never one that was there before, and never through a
// link.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backup/backup_key.h"
#include "backup/manifest.h"
#include "base/engine_error.h"
#include "store/file_system.h"

namespace tq::backup {

inline constexpr std::string_view kSyncScopeFileName = "sync_scope.json";

struct RestoredSnapshot {
  std::string snapshot_id;
  // The restored compaction-output segments, in the order their blobs came;
  // each was certified against the snapshot's checkpoint.
  std::vector<uint64_t> certified_compaction_outputs;
  // Segment files written, a header-only active segment included.
  uint64_t segment_count = 0;
  // From the header of the first segment blob; zero when none was restored.
  std::array<uint8_t, 16> model_id{};
  uint16_t dim = 0;
  // Whether the snapshot carried the store's connector registry (snapshots
  // written before they did carry none), and how many connectors the
  // restored "connectors.json" lists (none when it does not read as a
  // registry; 0 when the store had none, and no file is written).
  bool connectors_carried = false;
  std::optional<uint64_t> connector_count;
  // Whether the restored "sync_scope.json" says which partitions sync; a
  // snapshot written before snapshots carried it, or one whose scope was
  // not known, restores a scope that keeps every partition on this computer.
  bool sync_scope_known = false;
  // Whether the snapshot carried the store folder's settings files
  // (snapshots written before they did carry none), and the names of those
  // it held and the restore wrote (their entries in kCarriedSettingsFiles),
  // in the order of that list.
  bool settings_carried = false;
  std::vector<std::string> settings_restored;
  // The folders the restore made for the target, outermost first; empty
  // when the target was there already.
  std::vector<std::filesystem::path> created_folders;
  // What the restore could not prove of the destination, for the person;
  // a manifest written before manifests were sealed restores with one.
  std::vector<std::string> warnings;
};

// Restores the snapshot with the id, or the newest one, from `destination`
// into `target`, which must not exist or be an empty folder (a link there is
// refused). Errors are of kind Backup with the refusal's text, or Io for
// the folder's own writes.
EngineResult<RestoredSnapshot> restore_snapshot_into(const std::filesystem::path& destination,
                                                     const BackupCipherKey& key,
                                                     const std::optional<std::string>& snapshot_id,
                                                     const std::filesystem::path& target,
                                                     store::FileSystem& fsys);

// Takes back a restore that succeeded but whose result failed to open, so
// that the same restore can run again into the same folder: everything
// inside the target (empty when the restore began, so all of it is the
// restore's or its open's) goes, links themselves and never what they
// point to, then the folders the restore made. False when something
// would not go.
bool discard_restored_snapshot(const std::filesystem::path& target, const RestoredSnapshot& restored);

// Writes "sync_scope.json" into the folder: the scope document when it
// reads as one, otherwise an empty scope marked unknown. Written through
// "sync_scope.json.tmp", flushed, then renamed. True when the written scope
// is known (false also for a document that itself says it is not).
IoResult<bool> write_sync_scope(const std::filesystem::path& dir, std::optional<std::span<const uint8_t>> scope,
                                store::FileSystem& fsys);

}  // namespace tq::backup
