/*
 * Merges the newest snapshot into the project folder by comparing three hashes per file: the local
 * content, the base left by the last merge, and the snapshot's. pull_project_backup reads the
 * state, loads the manifest and decides file by file; Merge downloads what has to be written into
 * a temporary file and renames it into place. Paths that the base has and the snapshot lacks are
 * handled next, and the state is written last. The base and the last merged number advance only
 * when nothing was left incomplete, so an unfinished merge is gone through again by the next pull.
 */
#include "studio/backup_pull.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <set>

#include "base/random.h"
#include "crypto/bytes.h"
#include "crypto/sha256.h"
#include "platform/pinned_folder.h"
#include "studio/backup_index.h"
#include "studio/backup_objects.h"
#include "studio/backup_push.h"
#include "studio/backup_runs.h"
#include "studio/backup_state.h"
#include "studio/backup_walks.h"
#include "studio/blocks.h"
#include "studio/file_digests.h"
#include "studio/pending_renames.h"
#include "studio/project_files.h"
#include "studio/project_paths.h"
#include "studio/project_trash.h"
#include "studio/snapshot_paths.h"
#include "studio/studio_folder.h"

namespace tq::studio {
namespace {

using platform::EntryKind;
using platform::PinnedFolder;

constexpr uint64_t kBlockReadLimit = 8u << 20;
constexpr std::string_view kStudioPathPrefix = ".tavelquorn/";
// A set-aside name longer than this is not tried; align_letter_case takes the short random form
// instead.
constexpr size_t kMaxSetAsideName = 200;
constexpr int64_t kWeekSeconds = 604800;

// The kind is left at PullOutcome's default, which is kFailed.
PullOutcome pull_failed(std::string message) {
  PullOutcome out;
  out.message = std::move(message);
  return out;
}

bool inside_studio(std::string_view path) { return path.starts_with(kStudioPathPrefix); }

// Gives at least one component, so back() is valid on the result: "a/b" gives "a" and "b", and an
// empty path gives one empty string.
std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Where a pulled file is written: its folder held open and its name there.
struct Target {
  // Empty only until prepare_target has opened the folder; a successful result has it set, so
  // callers dereference it without asking.
  std::optional<PinnedFolder> folder;
  std::string name;
};

// Ordinary paths go through prepare_file. A path under .tavelquorn/ is handled here instead, and
// what follows the prefix must pass as a single plain file name in that folder.
Result<Target, std::string> prepare_target(const std::filesystem::path& project, std::string_view path) {
  if (!inside_studio(path)) {
    auto prepared = prepare_file(project, path);
    if (!prepared.ok()) return make_err(std::move(prepared).error());
    Target out;
    out.folder.emplace(std::move(prepared->folder));
    out.name = std::move(prepared->name);
    return out;
  }
  auto studio = make_studio_folder(project, kLinkedStudio);
  if (!studio.ok()) return make_err(std::move(studio).error());
  Target out;
  out.name = std::string(path.substr(kStudioPathPrefix.size()));
  if (!is_plain_file_name(out.name)) return make_err("unsafe file path \"" + std::string(path) + "\"");
  const auto kind = studio->entry_kind(out.name);
  if (!kind.ok()) return make_err("cannot read " + std::string(path) + ": " + kind.error().message);
  // Refused before a temporary file exists, so the caller has nothing to remove.
  if (*kind == EntryKind::kLink) return make_err(std::string("the saved conversation is a link; not replacing it"));
  out.folder.emplace(std::move(studio).value());
  return out;
}

// write may take fewer bytes than it was offered, so the loop goes on from where it stopped: of
// 100 bytes with 60 taken, the next call offers the 40 from offset 60. Empty input succeeds
// without a call.
Status<std::string> write_all(int fd, crypto::ByteView bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal came before anything was written; the same range is offered again.
      if (errno == EINTR) continue;
      return make_err(std::string("cannot write the file: ") + platform::last_os_error().message);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// The label is a snapshot number or the start of a content hash; "12" gives
// ".tavelquorn/transcript.conflict-12.json".
std::string transcript_conflict_name(std::string_view label) {
  return std::string(kStudioPathPrefix) + "transcript.conflict-" + std::string(label) + ".json";
}

// Gathers the results of one merge. The caller must point `file` at the manifest entry before each
// write_file, because both methods read it without a null check.
struct Merge {
  const PullRequest& request;
  const ManifestFile* file = nullptr;
  std::string prefix;
  PullReport report;
  // Starts as a copy of the state's set. It names snapshot files that could not be put on this
  // disk, so that their absence is not taken for a deletion by the user.
  std::set<std::string> unrestorable;

  // The kind decides what a failure costs: kRemote leaves the merge incomplete, while kLocal can
  // be set down as unrestorable and let the merge finish.
  enum class Failure { kNone, kRemote, kLocal };

  // Writes the file's content at `target_path`; `own_place` when that is the
  // file's own path; `expected` the content the decision saw there.
  void write_file(const std::string& target_path, bool own_place, const std::optional<std::string>& expected) {
    const ManifestFile& f = *file;
    Failure failure = Failure::kNone;
    std::string reason;
    auto target = prepare_target(request.project, target_path);
    if (!target.ok()) {
      finish_failed(Failure::kLocal, target.error(), own_place, expected, std::nullopt, nullptr);
      return;
    }
    // The content is built up beside the target under another name, so a download that breaks off
    // leaves the file already there untouched.
    const std::string temp = temp_name_beside(target->name);
    auto created = target->folder->create_file(temp);
    if (!created.ok()) {
      finish_failed(Failure::kLocal, "cannot create a temporary file: " + created.error().message, own_place,
                    expected, std::nullopt, nullptr);
      return;
    }
    platform::UniqueFd fd = std::move(created).value();
    std::vector<std::string> names;
    for (const std::string& block : f.blocks) names.push_back(prefix_block_name(prefix, block));
    request.store.prefetch(names);
    crypto::Sha256Stream digest;
    uint64_t total = 0;
    // The file is its blocks joined in manifest order. Hash and length are taken from the same
    // bytes on their way to the disk, so one block at a time is held decoded and the file need not
    // be read back.
    for (const std::string& block : f.blocks) {
      auto got = request.store.get(prefix_block_name(prefix, block), kBlockReadLimit);
      if (!got.ok()) {
        failure = Failure::kRemote, reason = got.error();
        break;
      }
      // A get that succeeds without a value means the object is not in the store, which is told
      // apart from a get that failed.
      if (!got->has_value()) {
        failure = Failure::kRemote, reason = "Part of " + f.path + " is missing from your account.";
        break;
      }
      auto content = open_block(request.keys, request.account_id, block, **got);
      if (!content.ok()) {
        failure = Failure::kRemote, reason = content.error();
        break;
      }
      digest.update(*content);
      total += content->size();
      if (auto written = write_all(fd.get(), *content); !written.ok()) {
        failure = Failure::kLocal, reason = written.error();
        break;
      }
    }
    // Flushed before the rename, so that a crash cannot leave the final name on content that never
    // reached the disk.
    if (failure == Failure::kNone && ::fsync(fd.get()) != 0) {
      failure = Failure::kLocal, reason = "cannot flush the file: " + platform::last_os_error().message;
    }
    fd.reset();
    // Opened blocks may still add up to the wrong file, so the total is held against the manifest
    // before anything local is moved. A mismatch counts as remote and keeps the merge incomplete.
    if (failure == Failure::kNone && (total != f.size || digest.finish_hex() != f.sha256)) {
      failure = Failure::kRemote, reason = f.path + " did not come back intact.";
    }
    if (failure != Failure::kNone) {
      finish_failed(failure, reason, own_place, expected, temp, &*target);
      return;
    }
    std::string final_path = target_path;
    // Other names under .tavelquorn/ skip the look. The transcript's conflict copy is named after
    // the snapshot, so merging the same snapshot again arrives at the same name.
    const bool looked = !inside_studio(target_path) || target_path == kTranscriptPath;
    if (looked) {
      // Hashed again because the download took time and the user may have saved meanwhile; the
      // caller's decision rests on the older look.
      auto current = local_file_sha256(request.project, target_path);
      if (!current.ok()) {
        finish_failed(Failure::kLocal, current.error(), own_place, expected, temp, &*target);
        return;
      }
      // Still what the caller saw, so the old content is kept before it is replaced. The
      // transcript is copied and stays in place until the rename, while other files are moved out.
      // With neither a file now nor one expected, both branches are passed over and the target
      // path stands.
      if (expected && *current == expected) {
        auto kept = target_path == kTranscriptPath
                        ? keep_transcript_in_trash(request.project, request.clock)
                        : move_to_project_trash(request.project, target_path, request.clock);
        if (!kept.ok()) {
          finish_failed(Failure::kLocal, kept.error(), own_place, expected, temp, &*target);
          return;
        }
      } else if (current->has_value() || expected) {
        // Changed or gone while the pull ran, or a file appeared: keep both.
        final_path = target_path == kTranscriptPath
                         ? transcript_conflict_name(f.sha256.size() >= 8 ? f.sha256.substr(0, 8) : "x")
                         : conflict_copy_path(request.project, f.path, f.sha256).path;
      }
    }
    const PinnedFolder* into = &*target->folder;
    std::optional<Target> other;
    if (final_path != target_path) {
      auto prepared = prepare_target(request.project, final_path);
      if (!prepared.ok()) {
        finish_failed(Failure::kLocal, prepared.error(), own_place, expected, temp, &*target);
        return;
      }
      other = std::move(prepared).value();
      into = &*other->folder;
    }
    // The temporary file still sits in the first target's folder, so the rename starts there even
    // when the final name was prepared separately.
    const std::string& final_name = other ? other->name : target->name;
    if (auto renamed = target->folder->rename_over(temp, *into, final_name); !renamed.ok()) {
      finish_failed(Failure::kLocal, "cannot put " + final_path + " in place: " + renamed.error().message, own_place,
                    expected, temp, &*target);
      return;
    }
    // Only a write to the file's own path clears its unrestorable mark. One that was diverted by a
    // late local change is reported as a conflict copy, and the mark stays.
    if (final_path == target_path && own_place) {
      report.written.push_back(final_path);
      unrestorable.erase(f.path);
      if (final_path == kTranscriptPath) report.transcript_replaced = true;
    } else {
      report.conflict_copies.push_back(final_path);
    }
  }

  void finish_failed(Failure failure, const std::string& reason, bool own_place,
                     const std::optional<std::string>& expected, const std::optional<std::string>& temp,
                     const Target* target) {
    if (temp && target) (void)target->folder->remove_file(*temp);
    report.problems.push_back(file->path + " (" + reason + ")");
    // Nothing was there and this computer could not place the file, so it is noted as unrestorable
    // and does not hold up the rest. Where a local version exists, or the store was at fault, the
    // merge stays incomplete and is tried again.
    if (failure == Failure::kLocal && own_place && !expected) {
      unrestorable.insert(file->path);
    } else {
      report.incomplete = true;
    }
  }
};

std::optional<PinnedFolder> open_project(const std::filesystem::path& project) {
  auto opened = PinnedFolder::open(project, false);
  if (!opened.ok()) return std::nullopt;
  return std::move(opened).value();
}

}  // namespace

// With clock_seen 1000, a now of 900 gives 1000 and a now of 700000 gives 605800. The pull stores
// the result as the next clock_seen, so the recorded time does not go back and gains at most a
// week per step.
int64_t clamp_backup_clock(int64_t now, int64_t clock_seen) {
  if (clock_seen < 1) return now;
  // The sum would overflow for a clock_seen within a week of the largest value, so the ceiling
  // stops there.
  const int64_t ceiling = clock_seen > std::numeric_limits<int64_t>::max() - kWeekSeconds
                              ? std::numeric_limits<int64_t>::max()
                              : clock_seen + kWeekSeconds;
  return std::clamp(now, clock_seen, ceiling);
}

ConflictCopy conflict_copy_path(const std::filesystem::path& project, std::string_view relative,
                                const std::optional<std::string>& sha256) {
  const size_t slash = relative.rfind('/');
  const std::string folder(slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash + 1));
  const std::string_view name = relative.substr(folder.size());
  const size_t dot = name.rfind('.');
  // A leading dot does not start an extension: ".env" becomes ".env.conflict", while
  // "docs/a.tar.gz" becomes "docs/a.tar.conflict.gz" and then "docs/a.tar.conflict-2.gz".
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string stem(has_extension ? name.substr(0, dot) : name);
  const std::string extension(has_extension ? name.substr(dot) : std::string_view());
  for (uint64_t n = 1;; ++n) {
    const std::string candidate =
        folder + stem + (n == 1 ? std::string(".conflict") : ".conflict-" + std::to_string(n)) + extension;
    const auto there = local_file_sha256(project, candidate);
    if (there.ok() && !there->has_value()) return ConflictCopy{candidate, false};
    // The line above has returned for a missing file, so a readable answer holds a hash here and
    // the double dereference is valid.
    if (there.ok() && sha256 && **there == *sha256) return ConflictCopy{candidate, true};
    // A name that cannot be read at all is passed over; the search stays
    // bounded so an unreadable folder cannot hold a pull forever.
    if ((!there.ok() && there.error().starts_with("unsafe file path")) || n == 100000) {
      return ConflictCopy{candidate, false};
    }
  }
}

// Works on a copy, so the conversation stays readable under its own name until write_file renames
// the new one over it. A transcript that cannot be read is an error, and the caller then gives up
// the replacement.
Status<std::string> keep_transcript_in_trash(const std::filesystem::path& project, int64_t stamp) {
  constexpr std::string_view kLinked = "the project's .tavelquorn folder or its trash is a link";
  auto studio = make_studio_folder(project, kLinked);
  if (!studio.ok()) return make_err(std::move(studio).error());
  auto trash = studio->child("trash", true);
  if (!trash.ok()) {
    if (trash.error().code == ELOOP) return make_err(std::string(kLinked));
    return make_err("cannot create the project's trash: " + trash.error().message);
  }
  auto stamped = trash->child(std::to_string(stamp), true);
  if (!stamped.ok()) return make_err("cannot create the project's trash: " + stamped.error().message);
  auto content = studio->read_file("transcript.json", std::numeric_limits<size_t>::max());
  if (!content.ok()) return make_err("cannot copy the saved conversation: " + content.error().message);
  // A second copy under the same stamp goes to "transcript.2.json", then "transcript.3.json";
  // create_file's EEXIST moves the search on, so an earlier copy is kept.
  for (int n = 1;; ++n) {
    const std::string name = n == 1 ? "transcript.json" : "transcript." + std::to_string(n) + ".json";
    auto created = stamped->create_file(name);
    if (!created.ok()) {
      if (created.error().code == EEXIST) continue;
      return make_err("cannot copy the saved conversation: " + created.error().message);
    }
    platform::UniqueFd fd = std::move(created).value();
    auto written = write_all(fd.get(), *content);
    // The copy has to be on disk before success is reported, because the caller replaces the
    // original right after.
    if (written.ok() && ::fsync(fd.get()) != 0) {
      written = make_err("cannot copy the saved conversation: " + platform::last_os_error().message);
    }
    // A partly written copy is removed, so it cannot later be taken for the whole conversation.
    if (!written.ok()) {
      fd.reset();
      (void)stamped->remove_file(name);
      return written;
    }
    return {};
  }
}

// Walks down from the project folder one component at a time. Where the exact name is missing, the
// first name with the same fold key is renamed in two steps, by way of a set-aside name. Early
// returns report the renames made so far, since the caller hashes the file again on true.
bool align_letter_case(const std::filesystem::path& project, std::string_view relative) {
  auto opened = open_project(project);
  if (!opened) return false;
  PinnedFolder current = std::move(*opened);
  const std::vector<std::string> components = split_components(relative);
  std::string dir;
  bool renamed_any = false;
  for (const std::string& component : components) {
    const auto names = current.names();
    if (!names.ok()) return renamed_any;
    std::string found;
    const std::string wanted = path_fold_key(component);
    bool exact = false;
    for (const std::string& name : *names) {
      if (name == component) {
        exact = true;
        break;
      }
    }
    if (!exact) {
      for (const std::string& name : *names) {
        if (path_fold_key(name) == wanted) {
          found = name;
          break;
        }
      }
      // Nothing here matches even without regard to case, so the rest of the path is new to this
      // folder.
      if (found.empty()) return renamed_any;
      const auto kind = current.entry_kind(found);
      if (!kind.ok() || *kind == EntryKind::kLink) return renamed_any;
      // The hex form names itself back after a crash; when it is taken (a
      // file kept from an earlier interruption), the random form with a
      // pending entry is used, so a kept file is never overwritten.
      std::string held = hex_set_aside_name(found);
      bool pending = false;
      auto set_aside = held.size() <= kMaxSetAsideName ? current.move_to(found, current, held)
                                                       : Status<platform::PlatformError>(make_err(
                                                             platform::os_error(ENAMETOOLONG)));
      // Covers both a set-aside name that was taken and one too long to try; other errors fall
      // through and end the walk.
      if (!set_aside.ok() && (set_aside.error().code == EEXIST || set_aside.error().code == ENAMETOOLONG ||
                              held.size() > kMaxSetAsideName)) {
        uint8_t random[6];
        base::fill_random(random, sizeof random);
        held = ".mv" + crypto::to_hex(crypto::ByteView(random, sizeof random)) + ".tqmv";
        std::vector<PendingRename> list = read_pending_renames(project);
        // The entry is written before the move. If the program stops in between, the list already
        // says which name the set-aside file had, and without a written list the move is not made.
        list.push_back(PendingRename{dir, held, found});
        if (!write_pending_renames(project, list).ok()) return renamed_any;
        pending = true;
        set_aside = current.move_to(found, current, held);
      }
      if (!set_aside.ok()) {
        if (pending) drop_pending_rename(project, held);
        return renamed_any;
      }
      // When the wanted name cannot be taken, the old one is put back. The pending entry is
      // dropped only if that worked; otherwise it stays as the record of where the file belongs.
      if (!current.move_to(held, current, component).ok()) {
        if (current.move_to(held, current, found).ok() && pending) drop_pending_rename(project, held);
        return renamed_any;
      }
      if (pending) drop_pending_rename(project, held);
      renamed_any = true;
    }
    // Compared by address, because in "docs/docs" the first component equals the last by value and
    // the walk would stop too early.
    if (&component == &components.back()) break;
    auto next = current.child(component, false);
    if (!next.ok()) return renamed_any;
    current = std::move(next).value();
    // Kept in the snapshot's spelling, which the folders passed so far now have on disk; pending
    // entries use it as their folder, empty at the project's top.
    dir = dir.empty() ? component : dir + "/" + component;
  }
  return renamed_any;
}

PullOutcome pull_project_backup(const PullRequest& request) {
  if (!is_project_id(request.project_id)) return pull_failed(std::string(kNoBackupIdYet));
  auto state_read = read_backup_state(request.project);
  if (!state_read.ok()) return pull_failed(state_read.error());
  BackupState state = std::move(state_read).value();
  // The housekeeping, interrupted renames included, comes before any hashing. A file still under
  // its set-aside name would otherwise look deleted.
  prune_project_trash(request.project, request.now, request.clock);
  (void)apply_pending_renames(request.project);
  sweep_stale_temp_files(request.project, request.now);
  auto resolved = resolve_project_prefix(request.store, request.keys, request.account_id, request.project_id, state);
  if (!resolved.ok()) return pull_failed(resolved.error());
  auto latest = latest_snapshot_number(request.store, resolved->prefix);
  if (!latest.ok()) return pull_failed(latest.error());
  const uint64_t number = *latest;

  // Ends a pull that merges nothing. The state is written only when the clock moved, and a failed
  // write turns the outcome into a failure.
  const auto record_clock = [&](PullOutcome::Kind kind) {
    if (state.clock_seen != request.clock) {
      state.clock_seen = request.clock;
      if (auto written = write_backup_state(request.project, state); !written.ok()) {
        return pull_failed(written.error());
      }
    }
    PullOutcome out;
    out.kind = kind;
    return out;
  };
  // Checked before the test for zero: with snapshot 5 seen and none listed now, the pull fails
  // instead of reporting that there is no backup.
  if (number < state.seen) return pull_failed(std::string(kBackupOlderThanSeen));
  if (number == 0) return record_clock(PullOutcome::Kind::kNoBackup);
  auto loaded = load_snapshot_manifest(request.store, request.keys, request.account_id, request.project_id,
                                       resolved->prefix, number, state.key_floor);
  if (!loaded.ok()) return pull_failed(loaded.error());
  // The number alone is not enough when a hash was recorded: the same number with other sealed
  // bytes is merged again. With no recorded hash, the number decides.
  if (number == state.last && (state.last_sha.empty() || state.last_sha == loaded->sealed_sha256)) {
    return record_clock(PullOutcome::Kind::kUpToDate);
  }

  const Manifest& manifest = loaded->manifest;
  Merge merge{request, nullptr, resolved->prefix, {}, state.unrestorable};
  std::map<std::string, std::string> new_base;
  std::map<std::string, std::string> fold_map;
  std::set<std::string> remote_paths;
  for (const ManifestFile& f : manifest.files) {
    // The snapshot's hash becomes the base even for files where the local edit stands, so the next
    // merge compares against what the backup held now.
    new_base[f.path] = f.sha256;
    fold_map[path_fold_key(f.path)] = f.path;
    remote_paths.insert(f.path);
  }
  const size_t n = manifest.files.size();
  for (size_t i = 0; i < n; ++i) {
    const ManifestFile& f = manifest.files[i];
    // Stopping here leaves the state as it was. Files already written match the snapshot on the
    // next pull and are passed over.
    if (backup_cancel_requested(request.project)) return pull_failed(std::string(kBackupCancelled));
    record_backup_progress(request.project, i, n);
    merge.file = &f;
    auto local = local_file_sha256(request.project, f.path);
    if (local.ok() && f.path != kTranscriptPath) {
      // A name here that differs only in case is the same file renamed
      // elsewhere: bring it to the snapshot's spelling.
      if (align_letter_case(request.project, f.path) && !local->has_value()) {
        local = local_file_sha256(request.project, f.path);
      }
    }
    if (!local.ok()) {
      merge.report.problems.push_back(f.path + " (" + local.error() + ")");
      // This one error does not keep the merge from finishing; the path is noted as unrestorable.
      // With other errors the local content is unknown, so the snapshot has to be merged again.
      if (local.error() == kNotAPlainFile) {
        merge.unrestorable.insert(f.path);
      } else {
        merge.report.incomplete = true;
      }
      continue;
    }
    // L is the local hash, B the base and R the snapshot's. With B=a: L=a, R=b takes the backup's
    // file; L=c, R=a keeps the local edit; L=c, R=b makes a conflict copy. Without a B, two
    // different contents also make a conflict copy.
    const std::optional<std::string>& L = *local;
    const auto base_it = state.base.find(f.path);
    const std::optional<std::string> B =
        base_it == state.base.end() ? std::nullopt : std::optional<std::string>(base_it->second);
    const std::string& R = f.sha256;
    if (!L) {
      if (B == R && !state.unrestorable.contains(f.path)) continue;  // deleted here; that stands
      // Reached when the file is new in the backup, changed there after being deleted here, or
      // could not be placed before. No content is expected, so a file that turns up meanwhile is
      // not replaced.
      merge.write_file(f.path, true, std::nullopt);
      continue;
    }
    if (*L == R) {
      merge.unrestorable.erase(f.path);
      continue;
    }
    if (B == L) {
      merge.write_file(f.path, true, L);
      continue;
    }
    if (B == R) continue;  // the local edit stands
    if (f.path == kTranscriptPath) {
      merge.write_file(transcript_conflict_name(std::to_string(number)), false, std::nullopt);
      continue;
    }
    const ConflictCopy copy = conflict_copy_path(request.project, f.path, R);
    // An earlier pull left this same content under that name, so it is reported without being
    // downloaded again.
    if (copy.already_there) {
      merge.report.conflict_copies.push_back(copy.path);
      continue;
    }
    merge.write_file(copy.path, false, std::nullopt);
  }

  std::map<std::string, std::string> carried;
  // Base paths missing from the snapshot were deleted or renamed elsewhere. The transcript is
  // exempt and is not moved to the trash for that reason.
  for (const auto& [path, sha] : state.base) {
    if (remote_paths.contains(path) || path == kTranscriptPath) continue;
    // The snapshot has this name in another case, such as "Notes.md" for "notes.md". If both exist
    // here they are separate files, and the old one is left alone.
    if (const auto it = fold_map.find(path_fold_key(path)); it != fold_map.end()) {
      const auto a = local_file_sha256(request.project, it->second);
      const auto b = local_file_sha256(request.project, path);
      if (a.ok() && a->has_value() && b.ok() && b->has_value()) continue;
    }
    auto local = local_file_sha256(request.project, path);
    if (!local.ok()) {
      merge.report.problems.push_back(path + " (" + local.error() + ")");
      merge.report.incomplete = true;
      carried[path] = sha;
      continue;
    }
    // Only a file still equal to the base follows the deletion; one edited since stays in the
    // folder.
    if (!local->has_value() || **local != sha) continue;
    if (auto moved = move_to_project_trash(request.project, path, request.clock); !moved.ok()) {
      merge.report.problems.push_back(path + " (" + moved.error() + ")");
      merge.report.incomplete = true;
      carried[path] = sha;
      continue;
    }
    merge.report.moved_to_trash.push_back(path);
  }

  std::set<std::string> kept_unrestorable;
  for (const std::string& path : merge.unrestorable) {
    // Marks for files the snapshot no longer has would serve nothing, so they end here.
    if (remote_paths.contains(path)) kept_unrestorable.insert(path);
  }
  // These fields move on even after an incomplete merge: an older snapshot or a lower key version
  // must not be accepted later just because one file failed.
  state.seen = std::max(state.seen, number);
  state.account = std::string(request.account_id);
  state.prefix_version = resolved->version;
  state.unrestorable = std::move(kept_unrestorable);
  state.key_floor = std::max(state.key_floor, static_cast<int32_t>(loaded->key_version));
  state.clock_seen = request.clock;
  // Number, hash and base change together. Were the number stored after an incomplete merge, the
  // next pull would answer kUpToDate and the files left over would not be tried.
  if (!merge.report.incomplete) {
    state.last = number;
    state.last_sha = loaded->sealed_sha256;
    for (auto& [path, sha] : carried) new_base[path] = sha;
    state.base = std::move(new_base);
  }
  // Written after the files, so a stop before this point repeats the merge, and files already in
  // place then compare equal to the snapshot.
  if (auto written = write_backup_state(request.project, state); !written.ok()) return pull_failed(written.error());
  PullOutcome out;
  out.kind = PullOutcome::Kind::kPulled;
  out.report = std::move(merge.report);
  out.report.snapshot_number = number;
  return out;
}

}  // namespace tq::studio
