/*
 * Runs a whole re-embedding: it settles any swap an earlier run left unfinished, locks the source,
 * loads the new model, reads the entries, writes and verifies a migrated store beside the source,
 * then swaps the two. The source path keeps its store until that last swap, so an error while
 * reading, writing or verifying leaves it there. When an earlier run's copy is already in place
 * and was written with the requested model, the run ends early and reports that copy. The order of
 * the steps matters, because later ones rely on the lock, the entries held in memory and the
 * finished migration folder.
 */
#include "maintenance/reembed_run.h"

#include <chrono>
#include <system_error>

#include "base/log.h"
#include "engine/open_store.h"
#include "local_state/model_note.h"
#include "maintenance/reembed_entries.h"
#include "maintenance/reembed_folders.h"
#include "store/store_copies.h"
#include "maintenance/reembed_swap.h"
#include "maintenance/reembed_write.h"
#include "store/held_store_text.h"
#include "store/store_lock.h"

namespace tq::maintenance {

namespace fs = std::filesystem;

namespace {

// Lets at_step hear the stages of a swap as steps of the run, both for the swap at the end and for
// one finished on behalf of an interrupted run. The return after the switch covers a value outside
// the enumeration.
ReembedStep step_of(SwapStage stage) {
  switch (stage) {
    case SwapStage::kStandInAside:
      return ReembedStep::kStandInAside;
    case SwapStage::kOriginalAside:
      return ReembedStep::kNamedAside;
    case SwapStage::kCopyInPlace:
      return ReembedStep::kCopyInPlace;
  }
  return ReembedStep::kCopyInPlace;
}

// The preserved original is a whole second copy of the person's memories,
// with the bytes of those forgotten before the re-embed still in it.
void log_done(const fs::path& source, const fs::path& aside) {
  base::log_line("done. {} now holds the migrated store; the original is preserved at {} (not deleted "
                 "automatically). That copy still holds the memories you forgot before this re-embed until you "
                 "delete it (rm -r '{}').",
                 source.string(), aside.string(), aside.string());
}

uint64_t system_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number when made
  // unsigned, so it becomes 0.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The folder a store reached through a symbolic link is in: swapping at
// the link would turn the link into a new folder on the link's disk and
// leave the original where nothing names it.
Result<fs::path, Error> store_folder_behind(const fs::path& given) {
  std::error_code ec;
  // Just the last component is tested. If /home/a/store links to /mnt/big/store, the result is
  // /mnt/big/store and the migration and aside paths are derived from there; a link higher up in
  // the path is left as written.
  if (!fs::is_symlink(given, ec)) return given;
  fs::path target = fs::canonical(given, ec);
  if (ec) return make_err(Error{"failed to resolve the symbolic link " + given.string() + ": " + ec.message()});
  return target;
}

// The end of a run that named no model after the swap an earlier run was
// stopped in was finished: the model is the one the swapped-in store's note
// names, once its own segments prove it.
Result<ReembedDone, Error> finish_without_model(const ReembedRequest& request, const fs::path& source,
                                                const fs::path& aside, store::FileSystem& fsys) {
  // The errors below begin with this text because the swap stands even when the model cannot be
  // confirmed: the person has to learn which folder holds which store before being told what
  // failed.
  const std::string finished = "the swap is finished: " + source.string() + " holds the re-embedded store and " +
                               aside.string() + " the original; but ";
  const std::string rerun = "; run this again with TAVELQUORN_MODEL_PATH set to the model file the re-embedded store "
                            "was written with, which also links it for the daemons AI clients start";
  const std::optional<fs::path> noted = daemon::noted_model_file(source);
  if (!noted) return make_err(Error{finished + source.string() + " does not note which model it was written with" + rerun});
  auto embedder = request.load_embedder(*noted);
  if (!embedder.ok())
    return make_err(Error{finished + "the model its note names, " + noted->string() + ", does not load (" +
                          embedder.error().to_string() + ")" + rerun});
  // The note alone is not enough, since it names a file whose content may have changed. The id and
  // width recorded in the store are compared with those of the model just loaded.
  auto written = engine::written_embedding_model(source, fsys);
  if (!written.ok())
    return make_err(Error{finished + "which model it was written with could not be read: " +
                          written.error().to_string()});
  // Both id and width must agree. A store that has recorded no model yet leaves `written` empty
  // and passes, as it does in run_reembed.
  if (*written && ((*written)->id != (*embedder)->model_id() || (*written)->width != (*embedder)->width()))
    return make_err(Error{finished + "the model its note names, " + noted->string() +
                          ", is not the one its memories were written with" + rerun});
  base::log_line("finished without a model named: {} was written with {}, as its note says", source.string(),
                 noted->string());
  // The swap-done note is dropped last, once the model is confirmed and the result is logged. The
  // error returns above leave it in place for the next run.
  log_done(source, aside);
  drop_swap_done_note(source);
  return ReembedDone{source, aside, *noted};
}

}  // namespace

Result<ReembedDone, Error> run_reembed(const ReembedRequest& request) {
  // The caller's file system is used when one is given, otherwise the real one. The same object
  // goes to the lock, the entry reader and the writer.
  store::FileSystem& fsys = request.file_system ? *request.file_system : store::FileSystem::real();
  auto step = [&](ReembedStep s) {
    if (request.at_step) request.at_step(s);
  };

  TQ_ASSIGN_OR_RETURN(const fs::path given, reembed_source_path(request.source_argument));
  std::error_code ec;
  if (!fs::is_directory(given, ec)) return make_err(Error{given.string() + " is not a directory"});
  // Links are resolved before other paths are derived, so the migration folder, the aside folder
  // and the lock all belong to the real folder. From here on `given` serves just for the message.
  TQ_ASSIGN_OR_RETURN(const fs::path source, store_folder_behind(given));
  if (source != given)
    base::log_line("{} is a symbolic link to {}: the store is re-embedded there, and its original kept beside it",
                   given.string(), source.string());
  const fs::path migration = store::migration_path_of(source);
  const SwapStageHook at_stage = [&](SwapStage s) { step(step_of(s)); };

  // This comes before the lock and before the source is read, because it can change which folder
  // stands at the source path: it may move the original back or put the migrated copy in place.
  TQ_ASSIGN_OR_RETURN(const SwapRecovery recovered, finish_interrupted_swap(source, migration, at_stage));
  // Set when the source path holds the copy an earlier run swapped in:
  // whether that run's work is the work asked for now, the copy's own
  // segments say, once the model asked for is loaded.
  bool earlier_copy_in_place = false;
  // After the first three outcomes the source path holds the original and the run goes on as
  // usual. After the last two it holds a migrated copy, which must not be re-embedded without a
  // check.
  switch (recovered.outcome) {
    case SwapRecovery::Outcome::kNone:
      break;
    case SwapRecovery::Outcome::kStandInRemoved:
      base::log_line("removed the stand-in folder an interrupted swap left at {}; {} still holds the original",
                     recovered.aside.string(), source.string());
      break;
    case SwapRecovery::Outcome::kRolledBack:
      base::log_line("an interrupted swap left no migrated store at {}, so the original was moved back from {} to {}",
                     migration.string(), recovered.aside.string(), source.string());
      break;
    case SwapRecovery::Outcome::kFinished:
      base::log_line("finished the swap an interrupted run began");
      // The swap was completed by this run, so the step is announced here. For kAlreadySwapped it
      // was completed earlier, and no step is announced.
      step(ReembedStep::kSwapped);
      earlier_copy_in_place = true;
      break;
    case SwapRecovery::Outcome::kAlreadySwapped:
      earlier_copy_in_place = true;
      break;
  }

  // Held in a local until the function returns, so reading, writing, verifying and swapping all
  // happen under it. A store in use elsewhere gets its own message, apart from other lock
  // failures.
  auto lock = store::StoreLock::acquire(source, fsys);
  if (!lock.ok()) {
    if (lock.error().is(EngineError::Kind::StoreLocked))
      return make_err(Error{store::held_store_text(source, "the re-embed")});
    return make_err(Error{"failed to lock " + source.string() + ": " + lock.error().to_string()});
  }
  step(ReembedStep::kLocked);

  // Without a model path there are three endings: a copy already in place is confirmed through its
  // note, a swap that was undone is explained, and a plain run asks for the variable. None of them
  // re-embeds.
  if (!request.model_path) {
    if (earlier_copy_in_place) return finish_without_model(request, source, recovered.aside, fsys);
    if (recovered.outcome != SwapRecovery::Outcome::kNone)
      return make_err(Error{"the interrupted swap was undone: " + source.string() +
                            " holds the original store again, which TavelQuorn serves as before, and nothing was "
                            "re-embedded; to re-embed it, run this again with TAVELQUORN_MODEL_PATH set to the new "
                            "model's GGUF file"});
    return make_err(Error{"TAVELQUORN_MODEL_PATH is not set; point it at the new model's GGUF file"});
  }
  base::log_line("loading new embedder from {}...", *request.model_path);
  // The model is loaded before the source is read, so a bad model path fails early, with no
  // migration folder written. The check of an earlier copy below needs its id and width too.
  auto embedder = request.load_embedder(fs::path(*request.model_path));
  if (!embedder.ok()) return make_err(Error{"failed to load TAVELQUORN_MODEL_PATH: " + embedder.error().to_string()});
  base::log_line("new embedder: model_id={} dim={}", engine::format_model_id((*embedder)->model_id()),
                 (*embedder)->width());

  if (earlier_copy_in_place) {
    auto written = engine::written_embedding_model(source, fsys);
    if (!written.ok())
      return make_err(Error{"failed to read which embedding model " + source.string() + " was written with: " +
                            written.error().to_string()});
    // A store without a segment header yet opens with any model.
    const bool fits = !*written || ((*written)->id == (*embedder)->model_id() &&
                                    (*written)->width == (*embedder)->width());
    // A match ends the run with the aside path of the earlier swap, where the original is. A copy
    // of 384 dimensions with a requested model of 768 does not fit and goes on to be re-embedded.
    if (fits) {
      // Embedding again would re-embed the copy and put it aside as if it
      // were the original.
      if (recovered.outcome == SwapRecovery::Outcome::kAlreadySwapped)
        base::log_line("an earlier run already swapped the migrated store into place; nothing was re-embedded");
      log_done(source, recovered.aside);
      drop_swap_done_note(source);
      return ReembedDone{source, recovered.aside, fs::path(*request.model_path)};
    }
    // That run's model is not the one asked for: its copy is the store to
    // re-embed now, and its own original stays where it was put.
    base::log_line("the store an earlier run swapped into place at {} was written with another embedding model (id {}, "
                   "{} dimensions) than {}, so it is re-embedded now; the original that run began from stays at {}",
                   source.string(), engine::model_id_hex((*written)->id), (*written)->width, *request.model_path,
                   recovered.aside.string());
  }

  // An ordinary run and one whose earlier copy did not fit meet here. In the second case the store
  // now read is that copy, and it is the one moved aside at the end.
  base::log_line("reading source store at {}...", source.string());
  TQ_ASSIGN_OR_RETURN(const SourceEntries read, read_source_entries(source, fsys));
  // The number of live entries is checked against the index and later handed to verification. With
  // 7 live objects, 2 tombstones and 1 eviction marker, `live` is 7 of 10 entries and the index
  // must also say 7.
  uint64_t live = 0;
  for (const MigrationEntry& entry : read.entries) live += entry.kind == EntryKind::kLive;
  if (live != read.index_live_count)
    return make_err(Error{"internal inconsistency reading " + source.string() + ": the entries actually read contain " +
                          std::to_string(live) + " live object(s), but the recovered index's live_count() says " +
                          std::to_string(read.index_live_count) +
                          "; refusing to migrate from a source read that already disagrees with itself"});
  base::log_line("{} entries to migrate ({} live)", read.entries.size(), live);
  step(ReembedStep::kSourceRead);

  // Whatever stands at the migration path stops the run, even a dangling link, since links are not
  // followed. A status that cannot be read stops it as well, so the writer starts from a name
  // known to be free.
  if (fs::symlink_status(migration, ec).type() != fs::file_type::not_found || (ec && ec != std::errc::no_such_file_or_directory))
    return make_err(Error{migration.string() +
                          " already exists from a previous attempt; remove it before retrying (nothing was read "
                          "from it; it's safe to delete)"});

  base::log_line("writing migrated store to {}...", migration.string());
  // The two callbacks serve different listeners: one writes progress to the log, the other passes
  // a step to the caller after a write group. They hold references to locals, so they must not be
  // kept beyond this call.
  WriteProgress progress;
  progress.entries_written = [](uint64_t written, uint64_t total, std::chrono::nanoseconds elapsed) {
    base::log_line("{}/{} entries written ({} elapsed)", written, total, elapsed_text(elapsed));
  };
  progress.group_written = [&](uint64_t) { step(ReembedStep::kGroupWritten); };
  // The entries are passed on without being given up, because verification compares the new store
  // with the same list afterwards.
  TQ_ASSIGN_OR_RETURN(const MigrationCounts counts, migrate_entries(migration, read.entries, **embedder, progress, fsys));
  base::log_line(
      "wrote {} re-embedded object(s), {} carried-forward object(s) (not re-embedded), {} tombstone(s), {} eviction "
      "marker(s)",
      counts.reembedded, counts.carried_forward, counts.tombstones, counts.evicted);
  step(ReembedStep::kWritten);

  // Runs after the store is written so that names the migration made itself are recognised and
  // kept. The old model note is among the store's own files and is not carried; a new one is
  // written next.
  TQ_TRY(carry_side_files(
      source, migration, [](std::string_view name) { base::log_line("carried {} forward into the migrated store", name); },
      [](std::string_view name, std::string_view why) {
        base::log_line("left {} with the original: {}", name, why);
      }));
  step(ReembedStep::kFilesCarried);
  // The note only guides a refused start to the right file; a store
  // without it is whole.
  if (auto noted = daemon::note_model_file(migration, fs::path(*request.model_path)); !noted.ok())
    base::log_line("couldn't note {} as the migrated store's model: {}", *request.model_path, noted.error().message());

  base::log_line("verifying migrated store...");
  // The last check before the source path changes. If it fails, the run returns before the swap
  // with the original still in place, and this function leaves the migration folder behind, which
  // the check above then refuses until it is removed.
  TQ_TRY(verify_migrated_store(migration, *embedder, read.entries, live));
  base::log_line("verification passed: live_count and all text match");
  step(ReembedStep::kVerified);

  // The time is taken just before the swap, from the caller's clock if one is given, and goes into
  // the choice of the aside path.
  const fs::path aside = store::aside_path_of(source, request.now_unix_ms ? request.now_unix_ms() : system_unix_ms());
  base::log_line("swapping the migrated store into place; the original moves to {}...", aside.string());
  // If the swap returns an error, the lines below do not run: no success is logged and the
  // swap-done note is not dropped, which leaves the state on disk for finish_interrupted_swap in
  // the next run.
  TQ_TRY(swap_migrated_store(source, migration, aside, at_stage));
  step(ReembedStep::kSwapped);
  log_done(source, aside);
  drop_swap_done_note(source);
  return ReembedDone{source, aside, fs::path(*request.model_path)};
}

}  // namespace tq::maintenance
