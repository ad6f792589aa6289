// The snapshot writer of a backup destination: seals the store's sealed
// segment files and its newest checkpoint into blobs (reusing every blob the
// destination already lists), records the snapshot in the manifest, keeps the
// newest snapshots up to the retain count and deletes the blobs no remaining
// snapshot needs. Every snapshot is made under the key the destination's
// blobs were sealed with, or refused. Touches only the destination folder:
// "manifest.json", the "blobs" folder and their temporary files. One writer
// at a time per destination; nothing here locks it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backup/backup_key.h"
#include "backup/blob_seal.h"
#include "backup/manifest.h"
#include "backup/snapshot_settings.h"
#include "base/engine_error.h"
#include "store/file_system.h"
#include "store/segment_file.h"

namespace tq::backup {

struct SegmentItem {
  uint64_t segment_id = 0;
  store::SegmentKind header_kind = store::SegmentKind::kForeground;
  Bytes bytes;  // the whole segment file
};

struct CheckpointItem {
  uint64_t checkpoint_id = 0;
  Bytes bytes;  // the whole checkpoint file
};

// What one snapshot holds, as the store's backup operation gathers it.
struct SnapshotContents {
  std::vector<SegmentItem> segments;  // in the order the snapshot lists them
  std::optional<CheckpointItem> checkpoint;
  std::array<uint8_t, 16> embedding_model_id{};
  uint16_t embedding_dim = 0;
  bool degraded = false;
  std::optional<Bytes> sync_scope;  // the store's sync-scope document
  // The store's connectors.json (empty when it has none); none carries no
  // registry, as snapshots written before they carried one.
  std::optional<Bytes> connector_registry;
  // The store folder's settings files (read_settings_files); none carries
  // none, as snapshots written before they carried them.
  std::optional<std::vector<SettingsFile>> settings;
};

struct SnapshotOutcome {
  std::string snapshot_id;
  uint64_t blobs_written = 0;
  uint64_t blobs_reused = 0;
  uint64_t bytes_written = 0;
  uint64_t pruned_snapshots = 0;
  uint64_t blobs_garbage_collected = 0;
  bool contains_unrestorable_compaction_output = false;
};

// Writes one snapshot. A failed blob or manifest write removes the blob
// files this run wrote and leaves the manifest as it was. Blobs that the
// retention drops are deleted only after the new manifest is durable, so a
// crash never leaves a manifest that lists a deleted blob.
EngineResult<SnapshotOutcome> write_backup_snapshot(const std::filesystem::path& destination,
                                                    const BackupCipherKey& key, size_t retain_count,
                                                    const SnapshotContents& contents,
                                                    store::FileSystem& fsys);

// A segment or checkpoint file of a snapshot, named but not yet read.
struct SnapshotFileRef {
  BlobKind kind = BlobKind::kSegment;
  uint64_t id = 0;
  store::SegmentKind header_kind = store::SegmentKind::kForeground;  // segments only
};

// Gives the whole content of one named file, as of the snapshot's moment.
using SnapshotFileReader = std::function<EngineResult<Bytes>(const SnapshotFileRef&)>;

// What one snapshot holds when its files are read as they are sealed: the
// same snapshot as SnapshotContents describes, but a store of any size costs
// only one file's bytes (and its sealed blob) in memory at a time.
struct StreamedSnapshotContents {
  std::vector<SnapshotFileRef> files;  // segments in listing order, then the checkpoint
  SnapshotFileReader read;
  std::array<uint8_t, 16> embedding_model_id{};
  uint16_t embedding_dim = 0;
  bool degraded = false;
  std::optional<Bytes> sync_scope;
  std::optional<Bytes> connector_registry;  // as in SnapshotContents
  std::optional<std::vector<SettingsFile>> settings;  // as in SnapshotContents
};

// As above, reading each file through `contents.read` just before its blob
// is written and letting it go before the next. A failed read counts as a
// failed blob write: the blob files this run wrote are removed and the
// manifest is left as it was.
EngineResult<SnapshotOutcome> write_backup_snapshot(const std::filesystem::path& destination,
                                                    const BackupCipherKey& key, size_t retain_count,
                                                    const StreamedSnapshotContents& contents,
                                                    store::FileSystem& fsys);

// The blobs one snapshot run has added so far, and its counters.
struct BlobRun {
  std::map<std::string, BlobEntry> added;
  std::vector<std::filesystem::path> files;  // removed again if the run fails
  uint64_t blobs_written = 0;
  uint64_t blobs_reused = 0;
  uint64_t bytes_written = 0;
};

// Writes one blob for the snapshot writer and gives its name. A name that
// the manifest or this run already lists is reused without being read. A
// file of that name that no manifest lists (left by an interrupted run) is
// adopted when it opens under the key to exactly this plaintext, and
// replaced otherwise; any other file is written through a temporary file,
// flushed, renamed into place, and the folder flushed.
EngineResult<std::string> write_backup_blob(const std::filesystem::path& blobs_folder, const BackupCipherKey& key,
                                            BlobKind kind, uint64_t id, std::span<const uint8_t> plaintext,
                                            const std::map<std::string, BlobEntry>& listed, BlobRun& run,
                                            store::FileSystem& fsys);

// Refuses a destination whose blobs were sealed with another key: the
// manifest's key id must be this key's, or, in a manifest that predates
// key ids, the smallest listed blob that is present must open under it.
// A manifest that lists no blob accepts any key.
EngineStatus check_destination_key(const std::filesystem::path& destination, const Manifest& manifest,
                                   const BackupCipherKey& key, store::FileSystem& fsys);

}  // namespace tq::backup
