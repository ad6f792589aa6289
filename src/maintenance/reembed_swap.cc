#include "maintenance/reembed_swap.h"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/atomic_file.h"
#include "engine/open_store.h"
#include "maintenance/reembed_folders.h"
#include "platform/folder_rename.h"
#include "store/file_system.h"
#include "store/store_copies.h"
#include "store/store_lock.h"

namespace tq::maintenance {

namespace fs = std::filesystem;

namespace {

// Both notes are written with this prefix and aside_named_in searches for it, so writer and reader
// must keep the same text. The path has to follow directly and end at a line break, since the
// reader takes the rest of the line as the name.
constexpr std::string_view kAsideLine = "original moved aside to: ";

// An empty hook is allowed; calling an empty std::function would throw.
void reach(const SwapStageHook& at_stage, SwapStage stage) {
  if (at_stage) at_stage(stage);
}

// True wherever the stand-in sits: at the aside name before the original
// moves, at the source path between the two exchanges, at the migration
// path after them.
std::string stand_in_note(const fs::path& source, const fs::path& migration, const fs::path& aside) {
  // The aside path sits on a line of its own because recovery reads it back from here; the other
  // lines are for a person who finds the folder.
  return "This folder holds no memories. tavelquorn_reembed made it to stand in for a store while it swaps a "
         "re-embedded copy of " + source.string() + " into place, and removes it once the swap is done.\n"
         "store: " + source.string() + "\n" +
         std::string(kAsideLine) + aside.string() + "\n"
         "re-embedded copy: " + migration.string() + "\n"
         "If this folder is at " + source.string() + ", the swap was interrupted: the original store is whole at " +
         aside.string() + " and the re-embedded copy is at " + migration.string() + ". Run `tavelquorn_reembed " +
         source.string() + "` again to finish the swap.\n"
         "Anywhere else, this folder is safe to delete: " + source.string() + " holds a whole store.\n";
}

// symlink_status does not follow links, so a link that leads to a folder is not a folder here. A
// missing or unreadable path gives false rather than an error.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

bool is_stand_in(const fs::path& folder) {
  std::error_code ec;
  return is_folder(folder) && fs::symlink_status(folder / engine::kSwapStandInFileName, ec).type() ==
                                  fs::file_type::regular;
}

// The aside name a note gives, rebuilt beside `source` from its timestamp,
// so a parent folder renamed since still finds it.
std::optional<fs::path> aside_named_in(const fs::path& note_file, const fs::path& source) {
  auto note = base::read_file(note_file);
  if (!note.ok()) return std::nullopt;
  const size_t at = note->find(kAsideLine);
  if (at == std::string::npos) return std::nullopt;
  // With no line break after the name, find returns npos and the count stays far larger than the
  // text, which substr cuts at the end of the note.
  const size_t begin = at + kAsideLine.size();
  const std::string named = fs::path(note->substr(begin, note->find('\n', begin) - begin)).filename().string();
  const std::string stem = store::aside_name_prefix(source);
  // The name must start with this source's own prefix and have at least one character after it; a
  // note about another store's aside name is turned down here.
  if (!named.starts_with(stem) || named.size() == stem.size()) return std::nullopt;
  uint64_t ms = 0;
  for (char c : named.substr(stem.size())) {
    // The bound is tested before multiplying, so ms * 10 + 9 cannot wrap: the largest ms let
    // through is 1844674407370955160, which gives at most 18446744073709551609. A suffix of 42
    // goes 0, 4, 42; a non-digit anywhere rejects the whole name.
    if (c < '0' || c > '9' || ms > (UINT64_MAX - 9) / 10) return std::nullopt;
    ms = ms * 10 + static_cast<uint64_t>(c - '0');
  }
  return store::aside_path_of(source, ms);
}

std::optional<fs::path> aside_named_by(const fs::path& stand_in, const fs::path& source) {
  return aside_named_in(stand_in / engine::kSwapStandInFileName, source);
}

// Written into the copy while it is still at the migration path, so its words become true only
// when the second exchange brings the copy to the source path.
std::string swap_done_note(const fs::path& source, const fs::path& aside) {
  return "tavelquorn_reembed re-embedded this store and swapped it into place at " + source.string() +
         "; the run removes this note once it has reported where the original went, and so does the first daemon "
         "that opens the store.\n" +
         std::string(kAsideLine) + aside.string() + "\n"
         "If this note is still here, that run was stopped after the swap: running it again with the same model only "
         "reports where the original is; with another model, it re-embeds this store.\n";
}

Status<Error> remove_stand_in(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return make_err(Error{"failed to remove the stand-in folder " + folder.string() + ": " + ec.message()});
  return {};
}

// Creates the folder and then its note; a folder whose note cannot be written is removed again,
// since without the note recovery would not recognise it.
Status<Error> make_stand_in(const fs::path& source, const fs::path& migration, const fs::path& aside) {
  const std::string untouched = "; nothing was swapped, " + source.string() + " still holds the original and the "
                                "migrated store is at " + migration.string();
  std::error_code ec;
  if (!fs::create_directory(aside, ec))
    return make_err(Error{(ec ? "failed to create " + aside.string() + ": " + ec.message()
                              : aside.string() + " already exists") + untouched});
  auto written = base::write_file_atomic(aside / engine::kSwapStandInFileName, stand_in_note(source, migration, aside));
  if (!written.ok()) {
    (void)remove_stand_in(aside);
    return make_err(Error{"failed to write " + (aside / engine::kSwapStandInFileName).string() + ": " +
                          written.error().message() + untouched});
  }
  return {};
}

// From the stand-in at the source path and the original at the aside name
// to the copy at the source path; when the copy cannot move, the original
// goes back.
Status<Error> put_copy_in_place(const fs::path& source, const fs::path& migration, const fs::path& aside) {
  auto placed = platform::exchange_names(source, migration);
  if (placed.ok()) return {};
  std::string message = "failed to move the migrated store into place: " + placed.error().message + "; ";
  if (platform::exchange_names(source, aside).ok()) {
    (void)remove_stand_in(aside);
    return make_err(Error{message + "nothing was swapped, " + source.string() + " still holds the original and the "
                          "migrated store is at " + migration.string()});
  }
  return make_err(Error{message + "the original is whole at " + aside.string() + " and the migrated store at " +
                        migration.string() + "; " + source.string() + " holds only a stand-in: run tavelquorn_reembed " +
                        source.string() + " again to finish the swap"});
}

// Runs only after both exchanges, so a failure here leaves the swap itself complete; the message
// says so, to keep the caller from taking it for a store that was not swapped.
Status<Error> remove_used_stand_in(const fs::path& source, const fs::path& migration, const fs::path& aside) {
  auto removed = remove_stand_in(migration);
  if (!removed.ok())
    return make_err(Error{removed.error().message + "; the swap itself is done: " + source.string() +
                          " holds the migrated store and the original is preserved at " + aside.string() +
                          ", and the stand-in is safe to delete"});
  return {};
}

// A stand-in left at one of the aside names: the stop came before the
// original moved. Only a stand-in whose note names that very folder counts.
std::optional<fs::path> stand_in_beside(const fs::path& source) {
  const std::string prefix = store::aside_name_prefix(source);
  std::error_code ec;
  const fs::path parent = source.has_parent_path() ? source.parent_path() : fs::path(".");
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    // Paths compare by their spelling. For a source without a parent the listing of "." gives
    // "./name", so the bare file name is taken to match the form of the source.
    const fs::path candidate = source.has_parent_path() ? it->path() : it->path().filename();
    if (!candidate.filename().string().starts_with(prefix) || !is_stand_in(candidate)) continue;
    if (aside_named_by(candidate, source) == candidate) return candidate;
  }
  return std::nullopt;
}

}  // namespace

Status<Error> swap_migrated_store(const fs::path& source, const fs::path& migration, const fs::path& aside,
                                  const SwapStageHook& at_stage) {
  // Travels with the copy, so whoever finds the copy at the source path
  // learns the swap was done and where the original went.
  const fs::path done_note = migration / store::kSwapDoneNoteName;
  if (auto noted = base::write_file_atomic(done_note, swap_done_note(source, aside)); !noted.ok())
    return make_err(Error{"failed to write " + done_note.string() + ": " +
                          noted.error().message() + "; nothing was swapped, " + source.string() +
                          " still holds the original and the migrated store is at " + migration.string()});
  TQ_TRY(make_stand_in(source, migration, aside));
  reach(at_stage, SwapStage::kStandInAside);
  if (auto moved = platform::exchange_names(source, aside); !moved.ok()) {
    (void)remove_stand_in(aside);
    return make_err(Error{"failed to move the original aside to " + aside.string() + ": " + moved.error().message +
                          "; nothing was swapped, " + source.string() + " still holds the original and the migrated "
                          "store is at " + migration.string()});
  }
  reach(at_stage, SwapStage::kOriginalAside);
  TQ_TRY(put_copy_in_place(source, migration, aside));
  reach(at_stage, SwapStage::kCopyInPlace);
  return remove_used_stand_in(source, migration, aside);
}

Result<SwapRecovery, Error> finish_interrupted_swap(const fs::path& source, const fs::path& migration,
                                                    const SwapStageHook& at_stage) {
  if (is_stand_in(source)) {
    const std::optional<fs::path> aside = aside_named_by(source, source);
    // Checked before any move: both ways on from here rely on the original being at the aside
    // name, one to restore it and one to report it.
    if (!aside || !is_folder(*aside))
      return make_err(Error{source.string() + " holds only the stand-in of an interrupted swap, and the original is "
                            "not at " + (aside ? aside->string() : "the aside name its note gives") +
                            "; nothing was moved. Put the original back at " + source.string() + " by hand"});
    if (!is_folder(migration) || is_stand_in(migration)) {
      // The copy is gone: the original goes back where it was.
      auto back = platform::exchange_names(source, *aside);
      if (!back.ok())
        return make_err(Error{"failed to move the original back from " + aside->string() + " to " + source.string() +
                              ": " + back.error().message + "; it is whole at " + aside->string()});
      TQ_TRY(remove_stand_in(*aside));
      return SwapRecovery{SwapRecovery::Outcome::kRolledBack, *aside};
    }
    // Taken before the exchange, and held in a local until the function returns, so it spans the
    // move and the clean-up. A failed lock leaves the names as they were, and a later run can try
    // again.
    auto lock = store::StoreLock::acquire(migration, store::FileSystem::real());
    if (!lock.ok())
      return make_err(Error{"failed to lock " + migration.string() + ": " + lock.error().to_string() +
                            "; nothing was moved, the original is whole at " + aside->string()});
    TQ_TRY(put_copy_in_place(source, migration, *aside));
    reach(at_stage, SwapStage::kCopyInPlace);
    TQ_TRY(remove_used_stand_in(source, migration, *aside));
    return SwapRecovery{SwapRecovery::Outcome::kFinished, *aside};
  }
  // Both exchanges were done and only the clean-up is left. The aside name is still read first,
  // because the caller is told where the original is and the note goes with the folder.
  if (is_stand_in(migration)) {
    const std::optional<fs::path> aside = aside_named_by(migration, source);
    if (!aside)
      return make_err(Error{"the stand-in at " + migration.string() + " does not say where the original is; it "
                            "holds no memories and is safe to delete"});
    TQ_TRY(remove_used_stand_in(source, migration, *aside));
    return SwapRecovery{SwapRecovery::Outcome::kFinished, *aside};
  }
  if (const std::optional<fs::path> left = stand_in_beside(source)) {
    TQ_TRY(remove_stand_in(*left));
    return SwapRecovery{SwapRecovery::Outcome::kStandInRemoved, *left};
  }
  // A note whose original is gone is stale: the store at the source path is
  // whatever it is now, and may be re-embedded again.
  if (const std::optional<fs::path> aside = aside_named_in(source / store::kSwapDoneNoteName, source);
      aside && is_folder(*aside))
    return SwapRecovery{SwapRecovery::Outcome::kAlreadySwapped, *aside};
  return SwapRecovery{};
}

// Errors are ignored and a missing note is no error, so this can be called whether or not the note
// is there.
void drop_swap_done_note(const fs::path& source) {
  std::error_code ec;
  fs::remove(source / store::kSwapDoneNoteName, ec);
}

}  // namespace tq::maintenance
