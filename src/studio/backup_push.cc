/*
 * Turns a project folder into the next numbered snapshot in the account's backup store. The push
 * first checks the stored bookkeeping against the newest snapshot, then splits the listed paths
 * into files to read, saved entries to carry over and paths only reported. PushWork holds what the
 * files share: the previous entries, the block ids already held, the growing file list and the
 * outcome. Blocks are uploaded as files are read, so a push that stops early can leave blocks
 * behind but no manifest. Problems with one file are reported and the push goes on; cancellation,
 * lack of storage and store errors end it.
 */
#include "studio/backup_push.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "base/file_names.h"
#include "base/random.h"
#include "base/text.h"
#include "crypto/sha256.h"
#include "platform/pinned_folder.h"
#include "studio/backup_index.h"
#include "studio/backup_objects.h"
#include "studio/backup_runs.h"
#include "studio/backup_state.h"
#include "studio/blocks.h"
#include "studio/file_digests.h"
#include "studio/project_names.h"
#include "studio/project_paths.h"
#include "studio/sealed_records.h"
#include "studio/snapshot_paths.h"

namespace tq::studio {
namespace {

using platform::EntryKind;
using platform::PinnedFolder;

constexpr std::string_view kNotEnoughStorage =
    "Not enough storage left for this backup. Delete projects you no longer need from the Trash, or take large files "
    "out of this project, then try again.";
// Counted in bytes of the whole relative path, not in characters: 200 bytes pass and 201 do not,
// so names with multi-byte characters reach the limit sooner.
constexpr size_t kMaxPushPathBytes = 200;

// Builds a fresh outcome, so problems and upload counts gathered before the failure are not passed
// on to the caller.
PushOutcome failed(std::string message) {
  PushOutcome out;
  out.kind = PushOutcome::Kind::kFailed;
  out.message = std::move(message);
  return out;
}

PushOutcome retry(uint64_t snapshot) {
  PushOutcome out;
  out.kind = PushOutcome::Kind::kRetry;
  out.snapshot = snapshot;
  return out;
}

// Works on bytes, cast to unsigned so that UTF-8 bytes from 0x80 up do not compare as negative. A
// two-byte control such as C2 85 is caught by looking one byte ahead, while C2 A9 passes. '/' is
// not in the list because it separates the components of the path being tested.
bool awkward_character(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F in UTF-8.
    if (c == 0xC2 && i + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
    if (std::string_view("\"*:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) return true;
  }
  return false;
}

// The file at a project-relative path, reached from the project folder
// without following a link.
struct OpenedFile {
  PinnedFolder folder;
  std::string name;
};

// Opens one folder at a time, each from the one before, and stops short of the last component. For
// "a/b/c.txt" it opens a, then b, and returns b's folder with the name "c.txt", so the caller
// examines and reads the entry through the same open folder. The false arguments mean that a
// folder is not created when it is missing.
Result<OpenedFile, platform::PlatformError> reach(const std::filesystem::path& project, std::string_view relative) {
  const std::vector<std::string_view> components = base::split_on(relative, '/');
  auto opened = PinnedFolder::open(project, false);
  if (!opened.ok()) return make_err(opened.error());
  PinnedFolder current = std::move(opened).value();
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    auto next = current.child(components[i], false);
    if (!next.ok()) return make_err(next.error());
    current = std::move(next).value();
  }
  return OpenedFile{std::move(current), std::string(components.back())};
}

// State of a single push. The request and both keys are references, and previous points into the
// loaded manifest, so all of them must outlive this object and the manifest's file list must not
// change meanwhile. Blocks are sealed for newest, but their ids come from naming; the two differ
// when the project's prefix belongs to an older key version.
struct PushWork {
  const PushRequest& request;
  const account::VaultKey& newest;
  const account::VaultKey& naming;
  std::string prefix;
  std::map<std::string, const ManifestFile*> previous;
  std::set<std::string> held;
  std::vector<ManifestFile> files;
  PushOutcome outcome;
  // Allocated once and reused for each file, which is why files are read one after another.
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kBlockBytes);

  // Carries the previous entry over unchanged when there is one, so a file that cannot be read now
  // keeps its last saved copy instead of looking deleted. A file never saved before is only
  // reported.
  void record_problem(const std::string& path, const std::string& reason) {
    if (const auto it = previous.find(path); it != previous.end()) files.push_back(*it->second);
    outcome.problems.push_back(path + " (" + reason + ")");
  }

  // Empty when the file was saved or its problem recorded; otherwise the
  // message that fails the push.
  std::optional<std::string> save_file(const std::string& path) {
    auto opened = reach(request.project, path);
    if (!opened.ok()) {
      // With links not followed, ELOOP or ENOTDIR on the way down means that a component was a
      // link or not a folder, so the user gets plain words instead of the system's message.
      if (opened.error().code == ELOOP || opened.error().code == ENOTDIR) {
        record_problem(path, "a link or special file");
      } else {
        record_problem(path, opened.error().message);
      }
      return std::nullopt;
    }
    // Taken before the first byte is read and compared with a second look afterwards; the size and
    // time stored in the entry come from here.
    const auto before = opened->folder.entry_info(opened->name);
    if (!before.ok() || before->kind != EntryKind::kFile) {
      record_problem(path, "a link or special file");
      return std::nullopt;
    }
    if (before->size > kMaxSnapshotFileBytes) {
      record_problem(path, "over 2 GB");
      return std::nullopt;
    }
    ManifestFile entry;
    entry.path = path;
    crypto::Sha256Stream digest;
    uint64_t read_bytes = 0;
    std::optional<std::string> fatal;
    // Pieces arrive at most 4 MiB at a time but may be shorter than the
    // buffer before the end; gather full blocks first.
    std::vector<uint8_t> pending;
    pending.reserve(kBlockBytes);
    // Ends one block: works out its id, uploads it if the account lacks it, and appends the id to
    // the entry. The id joins held only after the upload succeeded, so content repeated later in
    // this push, in this file or another, is uploaded once. Appending happens even when nothing is
    // uploaded, because the entry must list each block in file order. On false, fatal holds the
    // message.
    auto flush_block = [&]() -> bool {
      const std::string id = block_id(naming, request.account_id, pending);
      if (!held.contains(id)) {
        if (backup_cancel_requested(request.project)) {
          fatal = std::string(kBackupCancelled);
          return false;
        }
        auto sealed = seal_block(newest, naming, request.account_id, pending);
        if (!sealed.ok()) {
          fatal = sealed.error();
          return false;
        }
        const uint64_t size = sealed->sealed.size();
        // Counts sealed bytes, including those already uploaded in this push. With 90 used, 5
        // uploaded and a ceiling of 100, a block of 6 gives 101 and is refused. The second test
        // catches a sum that wraps past the 64-bit limit, which would otherwise look small enough
        // to pass.
        if (request.budget.used_bytes + outcome.bytes_uploaded + size > request.budget.ceiling_bytes ||
            request.budget.used_bytes + outcome.bytes_uploaded + size < request.budget.used_bytes) {
          fatal = std::string(kNotEnoughStorage);
          return false;
        }
        auto put = put_with_retry(request.store, prefix_block_name(prefix, id), sealed->sealed);
        if (!put.ok()) {
          fatal = put.error();
          return false;
        }
        held.insert(id);
        ++outcome.blocks_uploaded;
        outcome.bytes_uploaded += size;
      }
      entry.blocks.push_back(id);
      pending.clear();
      return true;
    };
    const auto read = opened->folder.read_file_pieces(opened->name, buffer, [&](std::span<const uint8_t> piece) {
      digest.update(piece);
      read_bytes += piece.size();
      // A piece may straddle two blocks. With 4 MiB blocks, 3 MiB pending and a 2 MiB piece, the
      // first 1 MiB fills the block and flushes it, and the other 1 MiB starts the next one. Fixed
      // block boundaries keep the ids independent of how the reads happened to be cut.
      while (!piece.empty()) {
        const size_t take = std::min(piece.size(), static_cast<size_t>(kBlockBytes) - pending.size());
        pending.insert(pending.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
        piece = piece.subspan(take);
        if (pending.size() == kBlockBytes && !flush_block()) return false;
      }
      return true;
    });
    // Tested before the read's own result: a flush that fails also stops the read, and that must
    // end the push rather than be recorded as a problem with this file.
    if (fatal) return fatal;
    // The last block is usually shorter than the rest. An empty file never gets here with pending
    // bytes, so its entry has no blocks.
    if (read.ok() && !pending.empty() && !flush_block()) return fatal;
    if (!read.ok()) {
      const int code = read.error().code;
      record_problem(path, code == ELOOP || code == EINVAL ? "a link or special file" : read.error().message);
      return std::nullopt;
    }
    // The entry is kept only if type, size and modification time are as they were and the byte
    // count matches; otherwise the digest could describe a mix of two versions. Blocks already
    // uploaded stay in held and can still serve other files.
    const auto after = opened->folder.entry_info(opened->name);
    if (!after.ok() || after->kind != EntryKind::kFile || after->size != before->size ||
        after->modified_seconds != before->modified_seconds || after->modified_nanos != before->modified_nanos ||
        read_bytes != before->size) {
      record_problem(path, "it changed while being saved");
      return std::nullopt;
    }
    entry.size = before->size;
    entry.sha256 = digest.finish_hex();
    // Times before 1970 are negative and are stored as 0.
    entry.mtime = before->modified_seconds < 0 ? 0 : before->modified_seconds;
    files.push_back(std::move(entry));
    return std::nullopt;
  }
};

// Walks from the end, swapping each position with one at or before it: for i = 3, r % 3 picks
// index 0, 1 or 2. Lists of zero or one path are left alone. The order affects only reading, since
// the entries are sorted again before the manifest is built.
void shuffle(std::vector<std::string>& paths) {
  for (size_t i = paths.size(); i > 1; --i) {
    uint32_t r = 0;
    base::fill_random(&r, sizeof r);
    std::swap(paths[i - 1], paths[r % i]);
  }
}

}  // namespace

// An empty result means accepted only while hidden is false, so callers must test hidden first.
// Dot components are looked for only once the path has been judged unfit for a snapshot, and a
// component such as ".." then counts as hidden too.
std::string screen_push_path(std::string_view path, bool& hidden) {
  hidden = false;
  if (!is_safe_snapshot_path(path)) {
    for (std::string_view component : base::split_on(path, '/')) {
      if (component.starts_with('.')) {
        hidden = true;
        return {};
      }
    }
    return "this file name cannot be saved";
  }
  bool awkward = path.size() > kMaxPushPathBytes || awkward_character(path);
  // Each component is tested, not just the file name, because a folder called "notes." or a
  // reserved device name spoils every path beneath it.
  for (std::string_view component : base::split_on(path, '/')) {
    if (!component.empty() && (component.back() == ' ' || component.back() == '.')) awkward = true;
    if (base::is_reserved_device_name(component)) awkward = true;
  }
  return awkward ? "this name does not work on every computer" : std::string();
}

// Strips the folder part so that the set holds bare ids, the form in which save_file looks up what
// block_id returns.
Result<std::set<std::string>, std::string> list_backup_blocks(const BackupStore& store, std::string_view prefix) {
  const std::string under = std::string(prefix) + "blocks/";
  auto listed = store.list(under);
  if (!listed.ok()) return make_err(std::move(listed).error());
  std::set<std::string> out;
  for (const std::string& name : *listed) {
    if (name.starts_with(under)) out.insert(name.substr(under.size()));
  }
  return out;
}

// The old state must be read before it is cleared, or the account would be lost with it. If it
// cannot be read or names no account, the project is simply left without stored state.
Status<std::string> reset_backup_state(const std::filesystem::path& project) {
  const auto old = read_backup_state(project);
  if (auto cleared = clear_backup_state(project); !cleared.ok()) return cleared;
  if (old.ok() && !old->account.empty()) {
    BackupState fresh;
    fresh.account = old->account;
    return write_backup_state(project, fresh);
  }
  return {};
}

PushOutcome push_project_backup(const PushRequest& request) {
  const Meta& record = request.record;
  if (!is_project_id(record.id)) return failed(std::string(kNoBackupIdYet));
  const account::VaultKey* newest = newest_vault_key(request.keys);
  if (newest == nullptr) return failed(std::string(kCannotOpenBackupsYet));
  auto state = read_backup_state(request.project);
  if (!state.ok()) return failed(state.error());
  auto resolved = resolve_project_prefix(request.store, request.keys, request.account_id, record.id, *state);
  if (!resolved.ok()) return failed(resolved.error());
  auto latest = latest_snapshot_number(request.store, resolved->prefix);
  if (!latest.ok()) return failed(latest.error());
  const uint64_t last_number = *latest;
  // Example with seen and last both 7: a newest snapshot of 5 fails here, 8 asks for a pull of 8
  // first, and 7 goes on.
  if (state->seen > last_number) return failed(std::string(kBackupOlderThanSeen));
  if (last_number > state->last) return retry(last_number);
  std::optional<LoadedSnapshot> previous;
  if (last_number != 0) {
    auto loaded = load_snapshot_manifest(request.store, request.keys, request.account_id, record.id,
                                         resolved->prefix, last_number, state->key_floor);
    if (!loaded.ok()) return failed(loaded.error());
    // The number alone does not prove that it is the snapshot this computer knows. The digest of
    // its sealed bytes must match the one remembered, if one was remembered; a different snapshot
    // under the same number has to be pulled first.
    if (last_number == state->last && !state->last_sha.empty() && state->last_sha != loaded->sealed_sha256) {
      return retry(last_number);
    }
    previous = std::move(loaded).value();
  }
  // Block ids depend on the naming key, so it must be the key version the prefix was resolved
  // with. Under another key the same content would get new ids, match nothing already held and be
  // uploaded again. Without a key of that version the newest is used.
  const account::VaultKey* naming = newest;
  for (const auto& key : request.keys) {
    if (key.version == resolved->version) naming = &key;
  }
  PushWork work{request, *newest, *naming, resolved->prefix, {}, {}, {}, {}};
  if (previous) {
    for (const ManifestFile& file : previous->manifest.files) work.previous[file.path] = &file;
  }
  // The same object that save_file writes to, so problems found while screening and while reading
  // end up in one list.
  PushOutcome& outcome = work.outcome;

  auto listed = backup_file_list(request.project);
  if (!listed.ok()) return failed(listed.error());
  for (const std::string& folder : listed->too_deep) {
    outcome.problems.push_back(folder + " (folder is more than 12 levels deep)");
  }
  std::vector<std::string> candidates;
  std::vector<std::string> keep;
  for (const std::string& path : listed->files) {
    bool hidden = false;
    const std::string reason = screen_push_path(path, hidden);
    if (hidden) {
      ++outcome.hidden;
    } else if (!reason.empty()) {
      outcome.problems.push_back(path + " (" + reason + ")");
      keep.push_back(path);
    } else {
      candidates.push_back(path);
    }
  }
  ScreenedPaths screened = screen_backup_paths(candidates);
  for (const PathProblem& problem : screened.problems) {
    outcome.problems.push_back(problem.path + " (" + problem.reason + ")");
    keep.push_back(problem.path);
  }
  // Paths recorded as unrestorable may be absent from the folder here. Without this they would
  // drop out of the new snapshot as if the user had deleted them.
  keep.insert(keep.end(), state->unrestorable.begin(), state->unrestorable.end());
  const std::set<std::string> accepted_set(screened.accepted.begin(), screened.accepted.end());
  std::set<std::string> kept;
  for (const std::string& path : keep) {
    // A saved copy is carried over only if one exists and no accepted file has the same path;
    // otherwise the file on disk wins and the manifest would list the path twice.
    if (work.previous.contains(path) && !accepted_set.contains(path)) kept.insert(path);
  }
  // Kept copies and accepted files together must still make a sound snapshot.
  std::vector<std::string> both(kept.begin(), kept.end());
  both.insert(both.end(), screened.accepted.begin(), screened.accepted.end());
  std::sort(both.begin(), both.end());
  const ScreenedPaths again = screen_backup_paths(both);
  std::set<std::string> refused_again;
  for (const PathProblem& problem : again.problems) {
    refused_again.insert(problem.path);
    if (kept.contains(problem.path)) {
      outcome.problems.push_back(problem.path + " (taken out of the backup: " + problem.reason + ")");
      kept.erase(problem.path);
    } else {
      outcome.problems.push_back(problem.path + " (" + problem.reason + ")");
    }
  }
  std::vector<std::string> to_read;
  for (const std::string& path : screened.accepted) {
    if (!refused_again.contains(path)) to_read.push_back(path);
  }
  // Copies the whole entry, block ids included, without opening the file.
  for (const std::string& path : kept) work.files.push_back(*work.previous.at(path));

  // Listed before any file is read: blocks found here, including those left by an interrupted
  // push, are not sent again.
  auto held = list_backup_blocks(request.store, resolved->prefix);
  if (!held.ok()) return failed(held.error());
  work.held = std::move(held).value();
  shuffle(to_read);
  for (size_t i = 0; i < to_read.size(); ++i) {
    if (backup_cancel_requested(request.project)) return failed(std::string(kBackupCancelled));
    record_backup_progress(request.project, i, to_read.size());
    if (auto fatal = work.save_file(to_read[i])) return failed(*fatal);
  }
  std::sort(work.files.begin(), work.files.end(),
            [](const ManifestFile& a, const ManifestFile& b) { return a.path < b.path; });

  std::map<std::string, std::string> new_base;
  std::set<std::string> new_paths;
  for (const ManifestFile& file : work.files) {
    new_base[file.path] = file.sha256;
    new_paths.insert(file.path);
  }
  if (!previous && work.files.empty()) {
    outcome.kind = PushOutcome::Kind::kUnchanged;
    return outcome;
  }
  if (previous) {
    std::map<std::string, std::string> old_base;
    std::set<std::string> old_paths;
    for (const ManifestFile& file : previous->manifest.files) {
      old_base[file.path] = file.sha256;
      old_paths.insert(file.path);
    }
    // Only paths and content digests are compared. A file whose modification time changed but
    // whose bytes did not makes no new snapshot.
    if (old_base == new_base) {
      if (auto ensured = ensure_index_entry(request.store, *newest, request.account_id, resolved->prefix, record);
          !ensured.ok()) {
        return failed(ensured.error());
      }
      // A publish made elsewhere; what fails here is tried again next pass.
      (void)adopt_index_publish(request.store, *newest, request.account_id, resolved->prefix, request.project);
      outcome.kind = PushOutcome::Kind::kUnchanged;
      return outcome;
    }
    const size_t saved = old_paths.size();
    const size_t missing = count_saved_missing(old_paths, new_paths);
    // Asks only from five saved files up, and only when more than half would go: of 5, losing 2
    // passes (4 > 5 is false) and losing 3 asks (6 > 5). Exactly half, such as 5 of 10, passes.
    if (!request.budget.deletions_confirmed && saved >= 5 && 2 * missing > saved) {
      return failed("confirm: This backup would delete " + std::to_string(missing) + " of the " +
                    std::to_string(saved) +
                    " files already saved. That is usually a mistake, for example a drive that is not connected. "
                    "Nothing was saved.");
    }
  }

  // Zero stands for no snapshot yet, so the first one gets number 1.
  const uint64_t number = last_number + 1;
  Manifest manifest;
  manifest.project_id = record.id;
  manifest.snapshot = number;
  manifest.name = record.name;
  manifest.slug = record.slug;
  manifest.kind = record.kind.empty() ? "site" : record.kind;
  manifest.created = request.now;
  manifest.device = std::string(request.device_id);
  manifest.files = work.files;
  auto sealed = seal_manifest(*newest, request.account_id, manifest);
  if (!sealed.ok()) return failed(sealed.error());
  if (request.budget.used_bytes + outcome.bytes_uploaded + sealed->size() > request.budget.ceiling_bytes) {
    return failed(std::string(kNotEnoughStorage));
  }
  if (auto indexed =
          write_index_entry(request.store, *newest, request.account_id, resolved->prefix, record, manifest.kind);
      !indexed.ok()) {
    return failed(indexed.error());
  }
  std::vector<std::string> block_names;
  // Names the blocks of every file, carried-over ones included, not just those uploaded now,
  // because the manifest depends on all of them.
  for (const ManifestFile& file : work.files) block_names.insert(block_names.end(), file.blocks.begin(), file.blocks.end());
  const std::string name = snapshot_manifest_name(resolved->prefix, number);
  auto stored = put_manifest_with_retry(request.store, name, *sealed, block_names);
  if (!stored.ok()) return failed(stored.error());
  if (!*stored) return retry(number);
  // Reading the manifest back and comparing every byte confirms that this number holds this push's
  // snapshot. Anything else there sends the caller to pull it, and the local state is not
  // advanced.
  auto back = request.store.get(name, kManifestReadLimit);
  if (!back.ok()) return failed(back.error());
  if (!back->has_value() || **back != *sealed) return retry(number);

  // Starts from the old state so that fields not set below survive.
  BackupState next = *state;
  next.account = std::string(request.account_id);
  next.seen = number;
  next.last = number;
  next.base = new_base;
  std::set<std::string> unrestorable;
  for (const std::string& path : state->unrestorable) {
    if (new_paths.contains(path)) unrestorable.insert(path);
  }
  next.unrestorable = std::move(unrestorable);
  next.prefix_version = resolved->version;
  // Never goes down, even if a later push is given only older keys; the floor is passed on when
  // the next manifest is loaded.
  next.key_floor = std::max(state->key_floor, newest->version);
  next.last_sha = crypto::sha256_hex(*sealed);
  // The snapshot already stands in the account by now. If the stored state still has the old
  // number, the next push finds a newer snapshot than last and returns kRetry.
  if (auto written = write_backup_state(request.project, next); !written.ok()) return failed(written.error());
  (void)adopt_index_publish(request.store, *newest, request.account_id, resolved->prefix, request.project);
  outcome.kind = PushOutcome::Kind::kPushed;
  outcome.snapshot = number;
  outcome.files = work.files.size();
  return outcome;
}

}  // namespace tq::studio
