#include "snapshot_command.h"

#include <filesystem>
#include <ostream>

#include "backup/backup_key.h"
#include "backup/snapshot_writer.h"
#include "daemon_snapshot.h"
#include "local_state/well_known_paths.h"
#include "engine/open_store.h"
#include "models/model_file_lookup.h"
#include "platform/store_naming.h"
#include "store/segment_file.h"
#include "store/store_lock.h"
#include "store_open.h"

namespace tq::backup_tool {

namespace fs = std::filesystem;

namespace {

void print_snapshot_created(const backup::SnapshotOutcome& s, std::string_view how, std::ostream& out,
                            std::ostream& err) {
  out << "Snapshot " << s.snapshot_id << " created (" << how << "): " << s.blobs_written << " new blob(s) written ("
      << s.bytes_written << " byte(s) compressed+encrypted), " << s.blobs_reused << " blob(s) reused via dedup, "
      << s.pruned_snapshots << " old snapshot(s) pruned, " << s.blobs_garbage_collected
      << " now-unreferenced blob(s) garbage-collected.\n"
      << std::flush;
  if (s.contains_unrestorable_compaction_output) {
    err << "NOTE: snapshot " << s.snapshot_id
        << " includes a segment produced by compaction (a compaction or `tavelquorn_admin reclaim` has run on this "
           "store). It restores fully: `tavelquorn_backup restore` checks such segments against this snapshot's own "
           "checkpoint, as the store itself does when it opens, and refuses only if that check fails.\n";
  }
}

// A key kept inside the folder it protects travels with every copy of it.
void warn_key_inside_destination(const SnapshotInputs& in, std::ostream& err) {
  std::error_code ec;
  const fs::path key = fs::weakly_canonical(fs::absolute(in.key_file, ec), ec);
  if (ec) return;
  const fs::path dest = fs::weakly_canonical(fs::absolute(in.dest, ec), ec);
  if (ec) return;
  if (!daemon::path_within(key, dest)) return;
  err << "warning: the key file " << in.key_file << " lies inside the destination " << in.dest
      << " that it protects; anyone who gets a copy of the destination can read every snapshot in it. Keep the key "
         "somewhere else.\n";
}

// The refusal of a store written with another model than `tried`: the
// model it was written with, by its file where the daemon's lookup finds
// one, and the snapshot that works. A snapshot reads the memories as they
// are, so it never needs a re-embed.
std::string model_refusal(const SnapshotInputs& in, const fs::path& tried, const engine::WrittenModel& model) {
  const std::optional<fs::path> needed = model_file_for(model, tried, in.store_dir);
  return in.store_dir + " was written with " +
         (needed ? "the embedding model " + shown(*needed) + ","
                 : other_model_text(model) + ", which no model file beside " + shown(tried) +
                       " or in TavelQuorn's model folders carries,") +
         " not with " + shown(tried) + "; run the snapshot again with --model-path " +
         (needed ? shown(*needed) : std::string("set to the model file the store was written with"));
}

// The model the store is opened with: the one given, else the store's own
// as its daemon would find it (the configured or installed model when the
// store was written with it, else the file the lookup finds, the store's
// own note included), refused naming --model-path when none carries it.
Result<std::string, ToolError> snapshot_model(const SnapshotInputs& in, std::ostream& err) {
  if (in.model_path) return *in.model_path;
  TQ_ASSIGN_OR_RETURN(std::string resolved, resolve_model(std::nullopt));
  auto written = engine::written_embedding_model(in.store_dir, store::FileSystem::real());
  if (!written.ok() || !*written) return resolved;
  if (models::file_with_model_id({fs::path(resolved)}, (*written)->id)) return resolved;
  const std::optional<fs::path> own = model_file_for(**written, resolved, in.store_dir);
  if (!own) return make_err(ToolError(model_refusal(in, resolved, **written)));
  err << "[tavelquorn_backup] " << in.store_dir << " was written with " << shown(*own) << ", not with "
      << shown(resolved) << "; opening it with " << shown(*own) << "\n";
  return own->string();
}

ToolStatus direct_snapshot(const SnapshotInputs& in, std::ostream& out, std::ostream& err) {
  const fs::path store_dir = in.store_dir;
  if (store::is_store_locked(store_dir, store::FileSystem::real())) {
    return make_err(ToolError(in.store_dir +
                              " is locked by something that isn't a resident TavelQuorn daemon answering RPCs on "
                              "its own socket (a stale lock, or an older build); close whatever has it open and try "
                              "again"));
  }
  // Opening a folder without segments would make a new, empty store, whose
  // snapshot then counts against --retain and prunes a real one.
  auto segments = store::list_segment_files(store_dir, store::FileSystem::real());
  if (!segments.ok() || segments->empty()) {
    return make_err(ToolError(in.store_dir +
                              " holds no store (no segment files); refusing to snapshot it, since an empty snapshot "
                              "would count toward --retain and could prune a real one. Check --store-dir."));
  }
  TQ_ASSIGN_OR_RETURN(std::string model_path, snapshot_model(in, err));
  TQ_ASSIGN_OR_RETURN(engine::SharedEmbedder embedder, load_embedder(model_path, err));

  err << "[tavelquorn_backup] opening store at " << in.store_dir << "...\n" << std::flush;
  auto opened = engine::open_store(store_dir, std::move(embedder), engine::default_environment());
  if (!opened.ok()) {
    if (opened.error().is(EngineError::Kind::SegmentHeaderMismatch)) {
      auto written = engine::written_embedding_model(store_dir, store::FileSystem::real());
      if (written.ok() && *written) return make_err(ToolError(model_refusal(in, model_path, **written)));
    }
    return make_err(ToolError("failed to open " + in.store_dir + ": " + opened.error().to_string()));
  }
  std::unique_ptr<engine::Store> store = std::move(opened).value();

  auto key = backup::read_backup_key(in.key_file);
  if (!key.ok()) return make_err(ToolError(key.error()));
  err << "[tavelquorn_backup] backing up " << in.store_dir << " into " << in.dest << "...\n" << std::flush;
  auto written = store->backup_snapshot(in.dest, *key, static_cast<size_t>(in.retain));
  key->fill(0);
  if (!written.ok()) return make_err(ToolError("snapshot failed: " + written.error().to_string()));
  store.reset();
  print_snapshot_created(*written, "direct-store fallback, no daemon listening", out, err);
  return {};
}

}  // namespace

ToolStatus snapshot_command(const SnapshotInputs& in, std::ostream& out, std::ostream& err) {
  if (in.retain == 0) {
    err << "warning: --retain 0 keeps no snapshots at all: the snapshot written by this run is pruned again as its "
           "final step, leaving the destination with no restorable snapshot. Use --retain 1 or more to keep one.\n";
  }
  warn_key_inside_destination(in, err);
  // A folder that does not resolve has no daemon serving it.
  auto canonical = platform::canonical_path(in.store_dir);
  if (!canonical.ok()) return direct_snapshot(in, out, err);
  DaemonSnapshot asked =
      backup_snapshot_with_deadline(in.store_dir, canonical.value(), SnapshotRequest{in.dest, in.key_file, in.retain});
  if (std::holds_alternative<daemon_client::NoDaemon>(asked)) return direct_snapshot(in, out, err);
  if (const std::string* failure = std::get_if<std::string>(&asked)) {
    return make_err(ToolError("a TavelQuorn daemon appears to be running for " + in.store_dir +
                              ", but the backup_snapshot admin call to it failed: " + *failure));
  }
  print_snapshot_created(std::get<backup::SnapshotOutcome>(asked), "via the resident daemon", out, err);
  return {};
}

}  // namespace tq::backup_tool
