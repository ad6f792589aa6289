// The store's encrypted backup snapshot: every sealed segment and the newest
// checkpoint, read whole before anything is handed to the archive writer, so
// a failed read leaves the backup folder untouched.
#include <algorithm>

#include "backup/snapshot_writer.h"
#include "engine/store.h"
#include "store/checkpoint.h"
#include "store/segment_file.h"

namespace tq::engine {

namespace {

constexpr const char* kSyncScopeFileName = "sync_scope.json";

EngineResult<backup::Bytes> read_whole(store::FileSystem& fsys, const fs::path& path) {
  auto opened = fsys.open_readable(path);
  if (!opened.ok()) return make_err(EngineError::from_io(opened.error()));
  const store::ReadableFile& file = **opened;
  auto length = file.length();
  if (!length.ok()) return make_err(EngineError::from_io(length.error()));
  backup::Bytes bytes(static_cast<size_t>(*length));
  if (auto read = store::read_exact_at(file, 0, bytes.data(), bytes.size()); !read.ok())
    return make_err(EngineError::from_io(read.error()));
  return bytes;
}

}  // namespace

EngineResult<backup::SnapshotOutcome> Store::backup_snapshot(const fs::path& destination,
                                                             const backup::BackupKey& key, size_t retain) {
  TQ_TRY(maintenance_gate());
  if (compaction_running_.load())
    return make_err(EngineError::backup(
        "a compaction pass is in progress; the snapshot was not taken and will be retried on the next backup tick"));
  if (auto rolled = writer_.force_roll(); !rolled.ok()) {
    if (writer_.poisoned() && !poison_) poison_ = *writer_.poison();
    return make_err(std::move(rolled).error());
  }
  const uint64_t active = writer_.active_segment_id();
  store::FileSystem& fsys = hooks_.file_system ? *hooks_.file_system : store::FileSystem::real();

  backup::SnapshotContents contents;
  // Adds the segment when its header is whole and valid; a file shorter than
  // a header is left out, and a damaged header refuses the whole snapshot.
  auto keep_segment = [&](uint64_t id) -> EngineStatus {
    TQ_ASSIGN_OR_RETURN(store::SegmentCheck check, store::open_segment_checked(dir_, id));
    if (check.state == store::SegmentCheck::State::kShort) return {};
    if (check.state == store::SegmentCheck::State::kBad)
      return make_err(EngineError::backup(
          "segment " + std::to_string(id) + " in " + dir_.string() +
          " has a header that fails to decode; refusing to back up a store with a segment in this state; this "
          "looks like genuine corruption, not the ordinary shape of a crash"));
    TQ_ASSIGN_OR_RETURN(backup::Bytes bytes, read_whole(fsys, store::segment_file_path(dir_, id)));
    contents.segments.push_back(backup::SegmentItem{id, check.header.kind, std::move(bytes)});
    return {};
  };

  auto listed = store::list_segment_files(dir_);
  if (!listed.ok()) return make_err(EngineError::from_io(listed.error()));
  for (uint64_t id : *listed)
    if (id != active) TQ_TRY(keep_segment(id));

  TQ_ASSIGN_OR_RETURN(std::optional<store::CheckpointFile> newest, store::read_newest_checkpoint(dir_));
  if (newest) {
    TQ_ASSIGN_OR_RETURN(backup::Bytes bytes, read_whole(fsys, store::checkpoint_file_path(dir_, newest->id)));
    contents.checkpoint = backup::CheckpointItem{newest->id, std::move(bytes)};
    const auto& live = newest->checkpoint.live_segments;
    const bool kept = std::any_of(contents.segments.begin(), contents.segments.end(),
                                  [&](const backup::SegmentItem& s) { return s.segment_id == active; });
    if (!kept && std::find(live.begin(), live.end(), active) != live.end()) TQ_TRY(keep_segment(active));
  }

  // The sync scope travels with the snapshot while sync is on.
  if (sync_on()) {
    const fs::path scope = dir_ / kSyncScopeFileName;
    auto info = fsys.stat(scope);
    if (info.ok() && info->exists) {
      TQ_ASSIGN_OR_RETURN(backup::Bytes bytes, read_whole(fsys, scope));
      contents.sync_scope = std::move(bytes);
    }
  }

  contents.embedding_model_id = writer_.embedding_model_id();
  contents.embedding_dim = writer_.embedding_dim();
  contents.degraded = !degraded_records_.empty() || !recovery_losses_.empty() || !unreadable_live_records_.empty();
  return backup::write_backup_snapshot(destination, key, retain, contents, fsys);
}

}  // namespace tq::engine
