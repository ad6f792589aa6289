/*
 * Rebuilds a store folder from one snapshot in a fixed order: choose the entry, prepare the
 * target, write the segments, certify the set, then add the sync scope, connector registry and
 * settings. The segment loop collects ids, kinds and the checkpoint plaintext, which the later
 * checks share. A CreatedPaths object records what is made and takes it back on an early return,
 * until keep() is called just before success. discard_restored_snapshot covers the later case,
 * where a finished restore has to be undone, and works from the folder list in the result.
 */
#include "backup/snapshot_restore.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "backup/blob_reader.h"
#include "backup/manifest_seal.h"
#include "backup/segment_set_check.h"
#include "backup/snapshot_connectors.h"
#include "backup/snapshot_seen.h"
#include "backup/snapshot_settings.h"
#include "state/sync_meta.h"
#include "store/checkpoint.h"
#include "store/recovery.h"
#include "store/record.h"
#include "store/segment_file.h"
#include "store/segment_reader.h"
#include "store/segment_scan.h"

namespace tq::backup {

namespace fs = std::filesystem;

namespace {

// A scope document names partitions; anything near this size is no scope.
constexpr uint64_t kMaxSyncScopeBytes = uint64_t{64} << 20;

// What this restore made inside the target, so that a failure removes
// exactly that: files first, then the folders it created, innermost first.
// A folder that existed before is never removed, and removal never follows
// a link (a name is unlinked or a folder removed, nothing it points to).
class CreatedPaths {
 public:
  explicit CreatedPaths(store::FileSystem& fsys) : fsys_(fsys) {}
  // A copy would run the removal a second time, or run it for paths the original had been told to
  // keep.
  CreatedPaths(const CreatedPaths&) = delete;
  CreatedPaths& operator=(const CreatedPaths&) = delete;
  ~CreatedPaths() {
    if (!kept_) remove_all();
  }

  // Callers append parents before children, since removal walks this list backwards and a folder
  // goes only once it is empty.
  void folder(fs::path path) { folders_.push_back(std::move(path)); }
  void file(fs::path path) { files_.push_back(std::move(path)); }
  void keep() { kept_ = true; }
  const std::vector<fs::path>& folders() const { return folders_; }

 private:
  void remove_all() {
    // Results are ignored, as a recorded name may not exist, such as a temporary file that was
    // already renamed.
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) (void)fsys_.remove_file(*it);
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      std::error_code ec;
      fs::remove(*it, ec);  // only when empty: nothing of anyone else's goes
    }
  }

  store::FileSystem& fsys_;
  std::vector<fs::path> files_;
  std::vector<fs::path> folders_;  // outermost first
  bool kept_ = false;
};

std::string not_empty_text(const fs::path& target) {
  return target.string() +
         " already exists and is not empty; restore only ever writes into a fresh, empty directory, to avoid mixing "
         "restored segment files with whatever is already there";
}

// Refuses a target that is a link, is not empty, or cannot be listed, then
// creates it with its missing parents and records the folders it made.
EngineStatus prepare_target(const fs::path& target, CreatedPaths& created, store::FileSystem& fsys) {
  std::error_code ec;
  // The status is that of the name itself, so a link is caught even when it points to an empty
  // folder. A target that does not exist is neither a link nor a directory and goes on to be
  // created.
  const fs::file_status status = fs::symlink_status(target, ec);
  if (fs::is_symlink(status)) {
    return make_err(EngineError::backup(target.string() +
                                        " is a symbolic link; restore only ever writes into a fresh, empty directory "
                                        "that it names itself, never through a link"));
  }
  if (fs::is_directory(status)) {
    auto names = fsys.list_dir(target);
    if (!names.ok()) {
      return make_err(EngineError::backup(target.string() + " exists but cannot be listed (" + names.error().text() +
                                          "); restore only ever writes into a fresh, empty directory, and cannot "
                                          "tell whether this one is empty"));
    }
    if (!names->empty()) return make_err(EngineError::backup(not_empty_text(target)));
  }

  std::vector<fs::path> missing;  // innermost first
  // For target /a/b/c where only /a exists, this gathers /a/b/c and /a/b and stops at /a. A
  // relative path ends at its empty parent; the comparison with the parent ends the walk at a
  // root, whose parent is itself.
  for (fs::path p = target; !p.empty(); p = p.parent_path()) {
    std::error_code missing_ec;
    if (fs::exists(fs::symlink_status(p, missing_ec))) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // Recorded before anything is created, so that a creation that fails halfway still has its first
  // folders removed. Reversing the list gives the outermost-first order that removal relies on.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) created.folder(*it);
  if (auto made = fsys.create_dirs(target); !made.ok()) return make_err(EngineError::io(made.error()));
  return {};
}

// Creates the file new (an existing one is an error), writes it whole and
// flushes it.
EngineStatus write_new_file(const fs::path& path, std::span<const uint8_t> bytes, CreatedPaths& created,
                            store::FileSystem& fsys) {
  auto file = fsys.open_writable(path, store::OpenMode::kCreateNew);
  if (!file.ok()) {
    return make_err(EngineError::backup("failed to create " + path.string() + ": " + file.error().text()));
  }
  // Recorded only after creation succeeded: if the name was already taken, a failed restore would
  // otherwise delete a file it did not make.
  created.file(path);
  if (auto written = store::write_all_at(**file, 0, bytes); !written.ok())
    return make_err(EngineError::io(written.error()));
  if (auto synced = (*file)->sync(); !synced.ok()) return make_err(EngineError::io(synced.error()));
  return {};
}

// The result points into the manifest, which must outlive it and stay unchanged. Without an id the
// last entry is taken, so the newest snapshot must stand last in the list.
EngineResult<const SnapshotEntry*> choose_snapshot(const Manifest& manifest, const std::optional<std::string>& id) {
  if (!id) {
    if (manifest.snapshots.empty())
      return make_err(EngineError::backup("this destination has no snapshots to restore"));
    return &manifest.snapshots.back();
  }
  for (const SnapshotEntry& entry : manifest.snapshots)
    if (entry.id == *id) return &entry;
  return make_err(EngineError::backup("no snapshot with id " + *id +
                                      " in this destination's manifest; run `tavelquorn_backup list` to see what's "
                                      "actually there"));
}

std::string some_or_none(std::optional<uint64_t> value) {
  return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

// The lowest and highest LSN of the records a segment counts.
struct LsnSpan {
  // The two ends start reversed, so the first record sets both through min and max.
  uint64_t lowest = UINT64_MAX;
  uint64_t highest = 0;
};

// The full scan of the restored folder and the LSN order of its segments,
// ordinary segments and compaction outputs each in a sequence of their own.
EngineStatus certify_scan(const fs::path& target, const std::vector<uint64_t>& sorted_ids,
                          const std::set<uint64_t>& outputs, store::FileSystem& fsys) {
  store::ScanOptions options;
  options.include_outputs = outputs;
  std::map<uint64_t, LsnSpan> spans;
  std::vector<store::DamagedRecord> damaged;
  auto stop = store::visit_segment_records(
      target, options,
      [&](store::SegmentRecord&& r) {
        // Relocated records keep older LSNs; only a compaction output's
        // commits say where it stands.
        if (outputs.count(r.segment_id) && r.record.record_type != store::record_type::kCommit) return;
        // An entry appears only once a record counts, so a segment holding just a header has no
        // span and is left out of the order test below.
        LsnSpan& span = spans[r.segment_id];
        span.lowest = std::min(span.lowest, r.record.group_lsn);
        span.highest = std::max(span.highest, r.record.group_lsn);
      },
      damaged, fsys);
  if (!stop.ok()) return make_err(EngineError::io(stop.error()));
  if (*stop) {
    const store::ScanStop& at = **stop;
    return make_err(EngineError::backup(
        std::string("the restored segments don't scan cleanly end-to-end (stopped with reason ") +
        (at.kind == store::StopKind::kTorn ? "Truncated" : "Corrupt") + " at segment " + some_or_none(at.segment_id) +
        ", offset " + some_or_none(at.offset) + "); refusing to treat this as a valid full-scan-verified restore"));
  }

  for (const bool compaction : {false, true}) {
    // Neighbours may share an LSN but not overlap further: after a segment spanning 5 to 9, one
    // starting at 9 passes and one starting at 8 is refused.
    std::optional<std::pair<uint64_t, LsnSpan>> previous;
    for (uint64_t id : sorted_ids) {
      if ((outputs.count(id) > 0) != compaction) continue;
      auto found = spans.find(id);
      // The previous span is left as it was, so the segments on either side of one without a span
      // are compared with each other.
      if (found == spans.end()) continue;
      // The write log rolls to a new segment between two records of one
      // group, so a group's LSN may end one segment and begin the next.
      if (previous && found->second.lowest < previous->second.highest) {
        return make_err(EngineError::backup(
            std::string("restored ") + (compaction ? "CompactionOutput" : "Foreground") +
            " segments' LSNs are not monotonic: segment " + std::to_string(previous->first) + "'s highest LSN (" +
            std::to_string(previous->second.highest) + ") is >= segment " + std::to_string(id) + "'s lowest LSN (" +
            std::to_string(found->second.lowest) +
            "); this looks like a mis-assembled restore set, which per-record CRCs alone cannot detect"));
      }
      previous.emplace(id, found->second);
    }
  }
  return {};
}

}  // namespace

IoResult<bool> write_sync_scope(const fs::path& dir, std::optional<std::span<const uint8_t>> scope,
                                store::FileSystem& fsys) {
  state::SyncScope record;
  // Starts as unknown, and only a successful parse replaces the record, so a missing or unreadable
  // scope ends as a written file that says so instead of as an error.
  record.unknown = true;
  if (scope) {
    const std::string_view text(reinterpret_cast<const char*>(scope->data()), scope->size());
    if (auto read = state::read_sync_scope_json(text); read.ok()) record = std::move(read).value();
  }
  const std::string json = state::write_sync_scope_json(record);
  const fs::path temporary = dir / (std::string(kSyncScopeFileName) + ".tmp");
  {
    // The inner block ends the life of this handle before the rename, and the flush comes before
    // it too, so the final name is not given to a file whose bytes are still unflushed.
    TQ_ASSIGN_OR_RETURN(auto file, fsys.open_writable(temporary, store::OpenMode::kCreateOrTruncate));
    TQ_TRY(store::write_all_at(*file, 0, std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size())));
    TQ_TRY(file->sync());
  }
  TQ_TRY(fsys.rename(temporary, dir / kSyncScopeFileName));
  return !record.unknown;
}

EngineResult<RestoredSnapshot> restore_snapshot_into(const fs::path& destination, const BackupCipherKey& key,
                                                     const std::optional<std::string>& snapshot_id,
                                                     const fs::path& target, store::FileSystem& fsys) {
  store::evict_store_handles(target);
  TQ_ASSIGN_OR_RETURN(Manifest manifest, read_backup_manifest(destination));
  TQ_TRY(check_destination_matches(destination, manifest));
  TQ_ASSIGN_OR_RETURN(const SnapshotEntry* chosen, choose_snapshot(manifest, snapshot_id));
  const SnapshotEntry& snapshot = *chosen;

  // From here on an early return runs the destructor, which removes what was recorded.
  // prepare_target hands back its refusals before it records a folder, so a refused target is left
  // as it was.
  CreatedPaths created(fsys);
  TQ_TRY(prepare_target(target, created, fsys));

  RestoredSnapshot out;
  out.snapshot_id = snapshot.id;
  std::vector<uint64_t> restored_ids;
  std::vector<SnapshotSegment> segments;  // the same, with their kinds
  std::optional<std::pair<uint64_t, Bytes>> checkpoint;  // id, plaintext
  bool have_header = false;

  for (const std::string& name : snapshot.blob_refs) {
    auto found = manifest.blobs.find(name);
    if (found == manifest.blobs.end()) {
      return make_err(EngineError::backup("snapshot " + snapshot.id + " references blob " + name +
                                          ", which isn't in " + destination.string() +
                                          "'s blob map; the manifest is inconsistent; do not trust this destination"));
    }
    const BlobEntry& entry = found->second;
    TQ_ASSIGN_OR_RETURN(Bytes plaintext, read_backup_blob(destination, key, entry, snapshot.id));
    // The checkpoint blob stays in memory and is not written to the target; the checks after the
    // loop use it.
    if (entry.kind == BlobKind::kCheckpoint) {
      checkpoint.emplace(entry.segment_id_or_checkpoint_id, std::move(plaintext));
      continue;
    }
    // The length test has to come before the header is cut out, because taking the first bytes of
    // a span that is too short is undefined.
    if (plaintext.size() < store::kSegmentHeaderBytes) {
      return make_err(EngineError::backup("restored blob " + name + " is only " + std::to_string(plaintext.size()) +
                                          " byte(s), too short to be a valid segment (needs at least " +
                                          std::to_string(store::kSegmentHeaderBytes) + ")"));
    }
    auto header = store::SegmentHeader::parse(std::span(plaintext).first(store::kSegmentHeaderBytes));
    if (!header.ok()) {
      return make_err(EngineError::backup("restored segment (blob " + name + ") has a header that fails to decode: " +
                                          header.error().text()));
    }
    // The header's id names the file below and feeds the set check, so it has to agree with the
    // manifest before either uses it.
    if (header->segment_id != entry.segment_id_or_checkpoint_id) {
      return make_err(EngineError::backup(
          "restored segment (blob " + name + ") declares segment_id " + std::to_string(header->segment_id) +
          ", but the manifest says this blob is for segment " + std::to_string(entry.segment_id_or_checkpoint_id) +
          "; refusing a mismatched blob/manifest pairing"));
    }
    if (header->kind != store::SegmentKind::kForeground) out.certified_compaction_outputs.push_back(header->segment_id);
    if (!have_header) {
      out.model_id = header->embedding_model_id;
      out.dim = header->embedding_dim;
      have_header = true;
    }
    restored_ids.push_back(header->segment_id);
    segments.push_back(SnapshotSegment{header->segment_id, header->kind});
    // The file must be new, so two blobs that declare the same segment id fail at the second one
    // and the id lists hold no duplicates.
    TQ_TRY(write_new_file(store::segment_file_path(target, header->segment_id), plaintext, created, fsys));
  }

  const std::vector<uint64_t>& outputs = out.certified_compaction_outputs;
  if (!outputs.empty() && !checkpoint) {
    return make_err(EngineError::backup(
        "snapshot " + snapshot.id + " includes " + std::to_string(outputs.size()) +
        " compaction-output segment(s) but no checkpoint blob; without the checkpoint that published them, nothing "
        "can certify they're legitimate rather than orphaned. This should not be possible for a snapshot taken by "
        "this codebase (a `CompactionOutput` segment only ever exists once a checkpoint has published it, and "
        "`Store::create_local_backup_snapshot` always backs up the newest verified checkpoint when one exists); "
        "treat this destination as suspect."));
  }
  std::optional<store::Checkpoint> decoded;
  // A checkpoint that does not decode is tolerated when there are no compaction outputs. The
  // decoded value then stays empty, and the set is judged as if there were no checkpoint, so its
  // ids must be consecutive.
  if (checkpoint) {
    auto parsed = store::Checkpoint::parse(checkpoint->second);
    if (parsed.ok()) {
      decoded = std::move(parsed).value();
    } else if (!outputs.empty()) {
      return make_err(EngineError::backup(
          "snapshot " + snapshot.id + "'s checkpoint blob (checkpoint " + std::to_string(checkpoint->first) +
          ") failed to decode even though its own CRC32C already verified above: " + parsed.error().to_string() +
          "; this should not be possible; treat this destination as suspect"));
    }
  }

  // The checkpoint's active segment may have held nothing but its header,
  // which a snapshot leaves out; the log needs it back to continue there.
  const store::Checkpoint* vouching = decoded ? &*decoded : nullptr;
  if (std::optional<uint64_t> active = header_only_active_segment(segments, vouching)) {
    // The model id and dimension are those of the first restored segment. They are set by now,
    // because an empty set of segments yields no active segment to write.
    store::SegmentHeader header;
    header.embedding_model_id = out.model_id;
    header.embedding_dim = out.dim;
    header.segment_id = *active;
    header.created_unix_ms = 0;
    header.kind = store::SegmentKind::kForeground;
    const auto bytes = header.encode();
    TQ_TRY(write_new_file(store::segment_file_path(target, *active), bytes, created, fsys));
    restored_ids.push_back(*active);
    segments.push_back(SnapshotSegment{*active, store::SegmentKind::kForeground});
  }

  // Both dereferences inside hold, because outputs without a checkpoint, or with one that does not
  // decode, were refused above.
  if (!outputs.empty()) {
    TQ_TRY(store::recover_compaction_output(target, checkpoint->first, decoded->live_segments,
                                            decoded->retired_segments, fsys));
  }

  TQ_TRY(check_snapshot_segments(segments, vouching));
  std::vector<uint64_t> sorted = restored_ids;
  std::sort(sorted.begin(), sorted.end());
  TQ_TRY(certify_scan(target, sorted, std::set<uint64_t>(outputs.begin(), outputs.end()), fsys));

  std::optional<Bytes> scope;
  // A snapshot with no scope leaves this empty and restores as unknown. A scope that is present
  // but cannot be decoded or opened fails the restore instead.
  if (snapshot.sync_scope) {
    std::optional<Bytes> sealed = decode_standard_base64(*snapshot.sync_scope);
    if (!sealed) {
      return make_err(EngineError::backup("snapshot " + snapshot.id + " has a malformed sync scope; the manifest is "
                                          "damaged"));
    }
    TQ_ASSIGN_OR_RETURN(Bytes opened, open_blob(key, *sealed, kMaxSyncScopeBytes));
    scope = std::move(opened);
  }
  // Both names are recorded before the write, because a failure can leave the temporary file or,
  // after the rename, the final one. Recording them early is acceptable because the target was
  // empty at the start.
  created.file(target / (std::string(kSyncScopeFileName) + ".tmp"));
  created.file(target / kSyncScopeFileName);
  auto written =
      write_sync_scope(target, scope ? std::optional<std::span<const uint8_t>>(*scope) : std::nullopt, fsys);
  if (!written.ok()) return make_err(EngineError::io(written.error()));
  out.sync_scope_known = *written;
  if (snapshot.connector_registry) {
    TQ_ASSIGN_OR_RETURN(Bytes registry, open_connector_registry(key, snapshot.id, *snapshot.connector_registry));
    out.connectors_carried = true;
    if (!registry.empty()) {
      created.file(target / kConnectorRegistryFileName);
      if (auto written = write_connector_registry(target, registry, fsys); !written.ok())
        return make_err(EngineError::io(written.error()));
      out.connector_count = connector_count(registry);
    } else {
      out.connector_count = 0;
    }
  }
  if (snapshot.settings) {
    TQ_ASSIGN_OR_RETURN(std::vector<SettingsFile> files, open_settings_files(key, snapshot.id, *snapshot.settings));
    out.settings_carried = true;
    for (const SettingsFile& file : files) {
      const StoreFolderFile& carried = *carried_entry_of(file.name);
      // An entry can stand for a folder with several files, so its name is reported once and its
      // folder is made once, both on the first file that matches it.
      const bool first = std::find(out.settings_restored.begin(), out.settings_restored.end(), carried.name) ==
                         out.settings_restored.end();
      if (first) out.settings_restored.emplace_back(carried.name);
      if (carried.folder_file_name && first) {
        created.folder(target / carried.name);
        if (auto made = fsys.create_dirs(target / carried.name); !made.ok()) return make_err(EngineError::io(made.error()));
      }
      created.file(target / file.name);
      if (auto written = write_settings_file(target, file, fsys); !written.ok())
        return make_err(EngineError::io(written.error()));
    }
  }
  // Flushing a file does not by itself make its name durable; that entry lives in the folder, so
  // the folder is flushed once the files are in place.
  if (auto synced = fsys.sync_dir(target); !synced.ok()) return make_err(EngineError::io(synced.error()));

  // Last, so that a wrong key is still told by the blob it cannot open;
  // a seal that fails under a key that opens every blob means the manifest
  // was altered.
  TQ_TRY(check_manifest_seal(destination, manifest, key));
  if (!manifest.seal) out.warnings.push_back(unsealed_manifest_warning(destination));

  out.segment_count = restored_ids.size();
  out.created_folders = created.folders();
  // No step that can refuse follows, so removal is switched off only for a finished restore.
  created.keep();
  return out;
}

bool discard_restored_snapshot(const fs::path& target, const RestoredSnapshot& restored) {
  store::evict_store_handles(target);
  std::error_code ec;
  std::vector<fs::path> inside;
  // The names are gathered first, so that the folder is not changed while it is being walked. A
  // listing error makes the result false, but what was found is still removed.
  for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) inside.push_back(it->path());
  bool all_gone = !ec;
  // remove_all takes a link itself away, never what it points to.
  for (const fs::path& path : inside) {
    std::error_code removed;
    fs::remove_all(path, removed);
    all_gone = all_gone && !removed;
  }
  // Innermost first, so that a parent can be empty by its turn. Settings folders in this list went
  // with the contents above, and removing a missing path is no error.
  for (auto it = restored.created_folders.rbegin(); it != restored.created_folders.rend(); ++it) {
    std::error_code removed;
    fs::remove(*it, removed);  // only when empty
    // Only the target's own removal counts: a parent that has since gained other files stays, and
    // the same restore can still run again.
    if (*it == target) all_gone = all_gone && !removed;
  }
  return all_gone;
}

}  // namespace tq::backup
