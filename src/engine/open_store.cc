/*
 * Turns a store folder into a running Store, and replaces a poisoned Store with a fresh one over
 * the same folder. Both public opens go through open_folder, which makes its refusals and header
 * checks before recovery loads the state, then hands that state and the lock to Store::open. They
 * differ in the certified segments they pass and in whether the start-failure note is removed
 * afterwards. reopen_after_write_failure skips those folder checks, recovers from the checkpoint
 * state and passes on the lock the old Store already holds. When a reopen fails, the caller keeps
 * the old Store.
 */
#include "engine/open_store.h"

#include "engine/store_internals.h"
#include "engine/open_index_build.h"

#include <chrono>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "store/recovery.h"
#include "store/segment_file.h"
#include "store/segment_reader.h"
#include "store/store_lock.h"

namespace tq::engine {

using EK = EngineError::Kind;

namespace {

std::string cloud_sync_refusal(const fs::path& dir) {
  return base::displayable_text(dir.string()) +
         " is inside a cloud-sync folder (Dropbox, iCloud Drive, OneDrive, or Google Drive); a sync client reads "
         "the OS's already-decrypted view of a mounted, in-use system, so keeping TavelQuorn's data directory "
         "there would silently upload plaintext segment files to a third party, defeating full-disk encryption "
         "entirely. Move this directory outside any synced folder (or point TAVELQUORN_DIR somewhere else) and "
         "try again; there is no override for this, ever.";
}

// Every segment header against the embedder; the first failing segment
// ends the check.
EngineStatus check_segment_headers(const fs::path& dir, const EmbedderHandle& embedder, store::FileSystem& fsys) {
  auto ids = store::list_segment_files(dir, fsys);
  if (!ids.ok()) return make_err(EngineError::from_io(ids.error()));
  const EmbeddingModelId model = embedder.model_id();
  const uint16_t width = embedder.width();
  for (uint64_t id : *ids) {
    TQ_ASSIGN_OR_RETURN(store::SegmentCheck check, store::open_segment_checked(dir, id, fsys));
    switch (check.state) {
      // A segment too short for a header has no model to compare, so it doesn't block the open; a
      // bad header does.
      case store::SegmentCheck::State::kShort:
        continue;
      case store::SegmentCheck::State::kBad:
        return make_err(EngineError::recovery_required(
            base::displayable_text(dir.string()) + " has segment " + std::to_string(id) +
            " whose header is present but fails to decode, or whose embedded segment_id doesn't match its "
            "filename; genuine corruption, not the ordinary shape of a crash mid-write. Nothing has been touched. "
            "Restore this data directory from a backup, or get engineering help before modifying it further."));
      case store::SegmentCheck::State::kValid:
        break;
    }
    // Id and width must both match: the same id with 384 dimensions in the segment and 768 in the
    // embedder is still refused.
    if (check.header.embedding_model_id != model || check.header.embedding_dim != width) {
      // Most often the model path names another file than the one the store
      // was written with; re-embedding every memory is the other way out.
      return make_err(EngineError(
          EK::SegmentHeaderMismatch,
          "segment " + std::to_string(id) + " was written with another embedding model (id " +
              model_id_hex(check.header.embedding_model_id) + ", " + std::to_string(check.header.embedding_dim) +
              " dimensions) than the one this store was opened with (id " + model_id_hex(model) + ", " +
              std::to_string(width) +
              " dimensions). The model path may point at the wrong file: open the store with the model file it was "
              "written with; or, to move every memory to the model now given, re-embed it with `tavelquorn_reembed "
              "<this store's directory>`"));
    }
  }
  // Also reached when the folder has no segments, so a new folder passes with any embedder.
  return {};
}

}  // namespace

// Unlike check_segment_headers, this passes over a bad header as well as a short one: with segment
// 1 short, 2 bad and 3 valid, the answer comes from 3. A failure to list the folder or open a
// segment still ends the search with that error.
EngineResult<std::optional<WrittenModel>> written_embedding_model(const fs::path& dir, store::FileSystem& fsys) {
  auto ids = store::list_segment_files(dir, fsys);
  if (!ids.ok()) return make_err(EngineError::from_io(ids.error()));
  for (uint64_t id : *ids) {
    TQ_ASSIGN_OR_RETURN(store::SegmentCheck check, store::open_segment_checked(dir, id, fsys));
    if (check.state != store::SegmentCheck::State::kValid) continue;
    return std::optional<WrittenModel>(WrittenModel{check.header.embedding_model_id, check.header.embedding_dim});
  }
  // Success holding nothing, so a caller can tell "no header yet" from a folder that could not be
  // read.
  return std::optional<WrittenModel>();
}

namespace {

std::string stand_in_refusal(const fs::path& dir) {
  const std::string shown = base::displayable_text(dir.string());
  return shown + " holds no store: it stands in for one while tavelquorn_reembed swaps a re-embedded copy into "
         "place, and that swap was interrupted. Run `tavelquorn_reembed " + shown + "` again to finish it (no "
         "model needs naming): it puts the re-embedded store in place, or the original back where the re-embedded "
         "one is gone, and links the model the store is then written with for the daemons AI clients start, "
         "which then serve it as before; " +
         kSwapStandInFileName + " in that folder says where the original store is.";
}

// The steady clock keeps the figure right when the system time is changed during an open. The cast
// drops fractions, so 1999 microseconds give 1.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

IoStatus space_probe(const fs::path& dir, store::FileSystem& fsys) {
  const fs::path probe = dir / kSpaceProbeFileName;
  // Truncating lets a probe file left from an earlier call be used again instead of failing this
  // one.
  TQ_ASSIGN_OR_RETURN(auto file, fsys.open_writable(probe, store::OpenMode::kCreateOrTruncate));
  const std::vector<uint8_t> zeros(kSpaceProbeBytes, 0);
  TQ_TRY(store::write_all_at(*file, 0, zeros));
  // A full or failing disk may report its error only at the flush, so a successful write alone
  // would not show that the folder takes writes.
  TQ_TRY(file->sync());
  // Closes the file before removing it, since some platforms refuse to delete an open file. The
  // removal's own result is ignored: the probe has already been answered by then.
  file.reset();
  (void)fsys.remove_file(probe);
  return {};
}

IoStatus clear_start_failure(const fs::path& dir, store::FileSystem& fsys) {
  auto removed = fsys.remove_file(dir / kLastStartFailureFileName);
  if (!removed.ok() && !removed.error().is_not_found()) return removed;
  return {};
}

namespace {

EngineResult<std::unique_ptr<Store>> open_folder(const fs::path& dir, SharedEmbedder embedder,
                                                const StoreEnvironment& env,
                                                const std::vector<uint64_t>& certified_outputs) {
  // Started before the checks, so the recorded open time covers them, taking the lock and recovery
  // as well as Store::open.
  const auto start = std::chrono::steady_clock::now();
  store::FileSystem& fsys = *env.file_system;
  store::evict_store_handles(dir);
  // This refusal and the next come before the lock is taken, so a refused folder gets no lock and
  // no recovery.
  if (cloud_sync_folder_of(dir)) return make_err(EngineError(EK::CloudSyncedDataDir, cloud_sync_refusal(dir)));
  if (auto note = fsys.stat(dir / kSwapStandInFileName); note.ok() && note->exists)
    return make_err(EngineError::recovery_required(stand_in_refusal(dir)));

  TQ_ASSIGN_OR_RETURN(store::StoreLock taken, store::StoreLock::acquire(dir, fsys));
  // Held here until the Store takes it; every early return below gives it up.
  std::optional<store::StoreLock> lock(std::move(taken));

  TQ_TRY(store::scan_store_dir(dir, fsys));
  // Runs under the lock and before recovery, so a folder written with another model is turned away
  // before its state is loaded. It must also stay above the Store::open call, which moves the
  // embedder away.
  TQ_TRY(check_segment_headers(dir, *embedder, fsys));
  // Recovery keeps one thread busy; the saved full-text index, a file it
  // never touches, is read beside it on the others.
  StartedTextRead text_read = start_saved_text_read(dir, env);
  TQ_ASSIGN_OR_RETURN(store::RecoveryResult recovery, store::open_restored_state(dir, certified_outputs, fsys));
  // The lock is passed as the optional itself: Store::open takes it out only when it succeeds, and
  // otherwise it is released when this function returns.
  TQ_ASSIGN_OR_RETURN(std::unique_ptr<Store> opened, Store::open(dir, std::move(embedder), kStoreSegmentSizeLimit, lock,
                                                                 std::move(recovery), env, &text_read));
  StoreInternals::set_open_ms(*opened, elapsed_ms(start));
  return opened;
}

}  // namespace

EngineResult<std::unique_ptr<Store>> open_store(const fs::path& dir, SharedEmbedder embedder,
                                               const StoreEnvironment& env) {
  TQ_ASSIGN_OR_RETURN(std::unique_ptr<Store> opened, open_folder(dir, std::move(embedder), env, {}));
  (void)clear_start_failure(dir, opened->file_system());
  // Reached only after a successful open, so a failed one leaves the note in place. Failing to
  // remove the note doesn't fail the open.
  return opened;
}

EngineResult<std::unique_ptr<Store>> open_store_certified(const fs::path& dir, SharedEmbedder embedder,
                                                          const StoreEnvironment& env,
                                                          const std::vector<uint64_t>& certified_outputs) {
  return open_folder(dir, std::move(embedder), env, certified_outputs);
}

EngineResult<ReopenOutcome> Store::reopen_after_write_failure(std::unique_ptr<Store>& current) {
  Store& old = *current;
  // This and the next three checks return an outcome, not an error, and none of them counts as an
  // attempt. The old Store stays in `current` for all four.
  if (!old.poisoned()) return ReopenOutcome{ReopenOutcome::Kind::NotPoisoned, {}};
  if (old.compaction_running()) return ReopenOutcome{ReopenOutcome::Kind::CompactionRunning, {}};
  // The counter holds failed attempts only, so once kMaxReopenAttempts of them have failed, each
  // later call ends here without probing the disk.
  if (old.reopen_attempts_ >= kMaxReopenAttempts) return ReopenOutcome{ReopenOutcome::Kind::GaveUp, {}};
  // Probing first means a disk that is still full uses up no attempt, however often the caller
  // asks.
  if (auto probe = space_probe(old.dir_, old.file_system()); !probe.ok())
    return ReopenOutcome{ReopenOutcome::Kind::StillRefusesWrites, probe.error().text()};

  auto attempt = [&]() -> EngineResult<std::unique_ptr<Store>> {
    store::evict_store_handles(old.dir_);
    TQ_ASSIGN_OR_RETURN(store::RecoveryResult recovery, store::open_checkpoint_state(old.dir_, old.file_system()));
    // Returned from inside the lambda, so a lost lock is counted and remembered like any other
    // failed attempt.
    if (!old.holds_lock()) {
      return make_err(
          EngineError::recovery_required("the store lock was lost after an earlier reopen attempt; restart TavelQuorn"));
    }
    // The lock moves to the new store only when it opens; a failed open
    // leaves it with the old store, still held.
    return Store::open(old.dir_, old.embedder_, old.writer_.segment_size_limit(), old.lock_, std::move(recovery),
                       old.env_);
  };
  auto reopened = attempt();
  if (!reopened.ok()) {
    // Kept on the old Store, which stays current, so the next call sees the new count.
    old.reopen_attempts_ += 1;
    old.last_reopen_failure_ = reopened.error().to_string();
    return make_err(std::move(reopened).error());
  }

  Store& fresh = **reopened;
  // What belongs to the running process rather than to the files.
  fresh.open_ms_ = old.open_ms_;
  fresh.recall_.ranking = old.recall_.ranking;
  fresh.rerank_.carry_errors_over(old.rerank_);
  fresh.keys_.last = old.keys_.last;
  fresh.current_partition_ = old.current_partition_;
  {
    // The guard lives in its own block because the mutex belongs to the old Store: it must be
    // unlocked before the assignment below destroys that Store. Seeding uses the fresh key index,
    // as the moved access data was built up against the old one.
    std::lock_guard guard(old.access_mutex_);
    fresh.access_ = std::move(old.access_);
    fresh.access_.seed_from_index(fresh.key_index_);
  }
  // Destroys the old Store and leaves `old` dangling, so anything to be carried over has to be
  // copied above this line.
  current = std::move(*reopened);
  return ReopenOutcome{ReopenOutcome::Kind::Reopened, {}};
}

}  // namespace tq::engine
