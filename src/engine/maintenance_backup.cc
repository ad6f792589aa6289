// The store's encrypted backup snapshot: every sealed segment, a checkpoint
// written for it (the newest one when the store may write none), the
// connector registry, the folder's choice of partitions that sync and its
// settings files (the person's choices, this computer's identities); only
// a set its restore accepts is written. Headers
// are checked and lengths fixed up front, under the caller's write lock;
// the archive writer then reads one file at a time as it seals it, so a
// snapshot of a store of any size holds about one segment in memory. A
// failed read removes the blobs the run wrote and leaves the manifest as it
// was.
#include <algorithm>

#include "backup/segment_set_check.h"
#include "backup/snapshot_connectors.h"
#include "backup/snapshot_settings.h"
#include "backup/snapshot_writer.h"
#include "base/text.h"
#include "engine/store.h"
#include "state/sync_meta.h"
#include "store/checkpoint.h"
#include "store/recovery.h"
#include "store/segment_file.h"

namespace tq::engine {

namespace {

constexpr const char* kSyncScopeFileName = "sync_scope.json";

EngineResult<uint64_t> file_length(store::FileSystem& fsys, const fs::path& path) {
  auto opened = fsys.open_readable(path);
  if (!opened.ok()) return make_err(EngineError::from_io(opened.error()));
  auto length = (*opened)->length();
  if (!length.ok()) return make_err(EngineError::from_io(length.error()));
  return *length;
}

// The first `length` bytes of the file: the file as it was when the
// snapshot measured it, whatever has been appended since.
EngineResult<backup::Bytes> read_prefix(store::FileSystem& fsys, const fs::path& path, uint64_t length) {
  auto opened = fsys.open_readable(path);
  if (!opened.ok()) return make_err(EngineError::from_io(opened.error()));
  backup::Bytes bytes(static_cast<size_t>(length));
  if (auto read = store::read_exact_at(**opened, 0, bytes.data(), bytes.size()); !read.ok())
    return make_err(EngineError::from_io(read.error()));
  return bytes;
}

EngineResult<backup::Bytes> read_whole(store::FileSystem& fsys, const fs::path& path) {
  TQ_ASSIGN_OR_RETURN(uint64_t length, file_length(fsys, path));
  return read_prefix(fsys, path, length);
}

// Which partitions sync, as the folder's scope file says, for every
// snapshot however the store was opened: the daemon keeps the file in step
// with its sync state, and a store opened by a tool without that state
// still has the choices the daemon made. Without a file the folder never
// chose (nothing is kept local); a file that does not read says the
// choices are not known, so the restore keeps every partition here.
backup::Bytes snapshot_sync_scope(store::FileSystem& fsys, const fs::path& dir) {
  state::SyncScope scope;
  const fs::path file = dir / kSyncScopeFileName;
  if (auto info = fsys.stat(file); info.ok() && info->exists) {
    auto bytes = read_whole(fsys, file);
    const std::string_view text = bytes.ok() ? std::string_view(reinterpret_cast<const char*>(bytes->data()),
                                                                bytes->size())
                                             : std::string_view();
    auto read = state::read_sync_scope_json(text);
    if (read.ok()) {
      scope = std::move(read).value();
    } else {
      scope.unknown = true;
    }
  }
  const std::string json = state::write_sync_scope_json(scope);
  return backup::Bytes(json.begin(), json.end());
}

}  // namespace

EngineResult<backup::SnapshotOutcome> Store::backup_snapshot(const fs::path& destination,
                                                             const backup::BackupCipherKey& key, size_t retain) {
  TQ_TRY(maintenance_gate());
  if (compaction_running_.load())
    return make_err(EngineError::backup(
        "a compaction pass is in progress; the snapshot was not taken and will be retried on the next backup tick"));
  // A checkpoint written now, before the roll, names every segment file
  // the snapshot takes and no other, so the restore can tell the ids that
  // compaction and its reserved ids skipped from a segment that is missing.
  // After a failed compaction the store writes no checkpoint until it is
  // opened again; the newest one then has to vouch for the set.
  if (!checkpoints_held_back_) {
    // A segment file cut short before its header (a crash as it was made)
    // is no segment; the next open would delete it, and a checkpoint must
    // not name it.
    TQ_TRY(store::scan_store_dir(dir_, file_system()));
    TQ_TRY(write_checkpoint());
  }
  if (auto rolled = writer_.force_roll(); !rolled.ok()) {
    if (writer_.poisoned() && !poison_) poison_ = *writer_.poison();
    return make_err(std::move(rolled).error());
  }
  const uint64_t active = writer_.active_segment_id();
  store::FileSystem& fsys = file_system();

  // Each file the snapshot holds, with the length it has at this moment.
  struct Planned {
    backup::SnapshotFileRef ref;
    fs::path path;
    uint64_t length = 0;
  };
  std::vector<Planned> planned;
  // Adds the segment when its header is whole and valid; a file shorter than
  // a header is left out, and a damaged header refuses the whole snapshot.
  auto keep_segment = [&](uint64_t id) -> EngineStatus {
    TQ_ASSIGN_OR_RETURN(store::SegmentCheck check, store::open_segment_checked(dir_, id, file_system()));
    if (check.state == store::SegmentCheck::State::kShort) return {};
    if (check.state == store::SegmentCheck::State::kBad)
      return make_err(EngineError::backup(
          "segment " + std::to_string(id) + " in " + base::displayable_text(dir_.string()) +
          " has a header that fails to decode; refusing to back up a store with a segment in this state; this "
          "looks like genuine corruption, not the ordinary shape of a crash"));
    const fs::path path = store::segment_file_path(dir_, id);
    TQ_ASSIGN_OR_RETURN(uint64_t length, file_length(fsys, path));
    planned.push_back(Planned{{backup::BlobKind::kSegment, id, check.header.kind}, path, length});
    return {};
  };

  auto listed = store::list_segment_files(dir_, file_system());
  if (!listed.ok()) return make_err(EngineError::from_io(listed.error()));
  for (uint64_t id : *listed)
    if (id != active) TQ_TRY(keep_segment(id));

  TQ_ASSIGN_OR_RETURN(std::optional<store::CheckpointFile> newest, store::read_newest_checkpoint(dir_, file_system()));
  std::optional<Planned> checkpoint;
  if (newest) {
    const fs::path path = store::checkpoint_file_path(dir_, newest->id);
    TQ_ASSIGN_OR_RETURN(uint64_t length, file_length(fsys, path));
    checkpoint = Planned{{backup::BlobKind::kCheckpoint, newest->id, {}}, path, length};
    const auto& live = newest->checkpoint.live_segments;
    const bool kept = std::any_of(planned.begin(), planned.end(), [&](const Planned& p) { return p.ref.id == active; });
    if (!kept && std::find(live.begin(), live.end(), active) != live.end()) TQ_TRY(keep_segment(active));
  }
  if (checkpoint) planned.push_back(std::move(*checkpoint));

  // A snapshot that its restore would refuse is never reported as made.
  std::vector<backup::SnapshotSegment> segments;
  for (const Planned& p : planned)
    if (p.ref.kind == backup::BlobKind::kSegment) segments.push_back({p.ref.id, p.ref.header_kind});
  const store::Checkpoint* vouching = newest ? &newest->checkpoint : nullptr;
  if (std::optional<uint64_t> bare = backup::header_only_active_segment(segments, vouching))
    segments.push_back({*bare, store::SegmentKind::kForeground});
  if (auto restorable = backup::check_snapshot_segments(segments, vouching); !restorable.ok()) {
    return make_err(EngineError::backup("the snapshot was not taken, because its restore would refuse it: " +
                                        restorable.error().message() +
                                        ". Restart TavelQuorn (the store is read again from its log when it opens) "
                                        "and take the snapshot again"));
  }

  backup::StreamedSnapshotContents contents;
  for (const Planned& p : planned) contents.files.push_back(p.ref);
  contents.read = [&](const backup::SnapshotFileRef& ref) -> EngineResult<backup::Bytes> {
    for (const Planned& p : planned)
      if (p.ref.kind == ref.kind && p.ref.id == ref.id) return read_prefix(fsys, p.path, p.length);
    return make_err(EngineError::backup("the snapshot asked for a file it did not list"));
  };

  contents.sync_scope = snapshot_sync_scope(fsys, dir_);

  // The folder connections keep the store's content in step with the
  // folders; a restore without them would leave that content frozen.
  {
    const fs::path registry = dir_ / backup::kConnectorRegistryFileName;
    auto info = fsys.stat(registry);
    if (!info.ok()) return make_err(EngineError::from_io(info.error()));
    if (info->exists) {
      TQ_ASSIGN_OR_RETURN(backup::Bytes bytes, read_whole(fsys, registry));
      contents.connector_registry = std::move(bytes);
    } else {
      contents.connector_registry = backup::Bytes();
    }
  }

  // The person's settings and this computer's identities in the folder;
  // a restore without them would come back with defaults and a new relay
  // device.
  TQ_ASSIGN_OR_RETURN(contents.settings, backup::read_settings_files(dir_, fsys));

  contents.embedding_model_id = writer_.embedding_model_id();
  contents.embedding_dim = writer_.embedding_dim();
  contents.degraded = !degraded_records_.empty() || !recovery_losses_.empty() || !unreadable_live_records_.empty();
  return backup::write_backup_snapshot(destination, key, retain, contents, fsys);
}

}  // namespace tq::engine
