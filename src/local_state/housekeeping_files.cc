/*
 * Looks after the files kept around a store: the backup folder with its key and README, the relay
 * secret, and the record of why a start failed. For backups, a location is chosen from the
 * environment or the store's own path, can be checked against the store folder and cloud-synced
 * folders, and is then prepared, which yields the cipher key. The relay secret is made afresh on
 * each call and replaces the previous file. A start failure is written into the store folder, or
 * into the store's runtime folder when that fails, and reading compares both places and takes the
 * later record.
 */
#include "local_state/housekeeping_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/object_key.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/time.h"
#include "base/version.h"
#include "local_state/daemon_log.h"
#include "local_state/runtime_folder.h"
#include "local_state/well_known_paths.h"
#include "platform/cloud_sync_folder.h"
#include "platform/store_naming.h"
#include "records/daemon_state.h"
#include "state/private_file.h"
#include "store/file_system.h"
#include "store/store_lock.h"

namespace tq::daemon {
namespace {

// The names snapshots and backup.key, and the TAVELQUORN_DAILY_BACKUP switch, are repeated from
// the functions below, so change them together. A README already in a backup folder is not
// rewritten, so an edit here reaches only folders that have none yet.
constexpr std::string_view kReadme =
    "TavelQuorn backups\n"
    "==================\n"
    "\n"
    "Once a day TavelQuorn saves an encrypted snapshot of your memory store in the\n"
    "snapshots folder here. The last seven are kept.\n"
    "\n"
    "backup.key is the key that encrypts them. Without it the snapshots cannot be\n"
    "read, so if you copy these backups somewhere else, copy backup.key too and keep\n"
    "it private. A snapshot made by hand with tavelquorn_backup uses the key file\n"
    "given at the time, not this one.\n"
    "\n"
    "To restore, quit TavelQuorn and run tavelquorn_backup, which is installed with\n"
    "TavelQuorn: in TavelQuorn.app/Contents/MacOS on macOS, in\n"
    "%LOCALAPPDATA%\\Programs\\TavelQuorn on Windows, and in ~/.local/lib/tavelquorn on\n"
    "Linux. On one line:\n"
    "\n"
    "tavelquorn_backup restore --dest <this folder>/snapshots --key-file <this folder>/backup.key --snapshot latest "
    "--into <a new, empty folder> --model-path <TavelQuorn's model.gguf>\n"
    "\n"
    "then move the restored folder into place of the old data folder.\n"
    "\n"
    "A snapshot holds your memories, the list of folders connected to\n"
    "TavelQuorn, which partitions sync, and your settings: the reasoning\n"
    "settings (reasoning_settings.json), the client approvals and client tokens\n"
    "(client_identity.json), this computer's relay device (relay_identity.json),\n"
    "what each remote assistant may do here (relay_grants) and the tray's choices\n"
    "(last_vault_partition, first_run_folder_prompt_shown). So use the restored\n"
    "folder in place of the old one, not beside it on another computer.\n"
    "\n"
    "It leaves behind the usage log (usage.sqlite3), a record of past tool\n"
    "calls rather than a setting: if the old data folder still exists, copy it\n"
    "into the restored folder before moving that into place; otherwise the\n"
    "usage figures start afresh. It also leaves behind what belongs to the old\n"
    "folder's own runs and what TavelQuorn makes again as it runs: the undo\n"
    "list of recent forgets (recent_forgets.json), the relay client's status\n"
    "(relay_status.json), how the last runs ended (run_state.json), the last\n"
    "purge (purge_selection.stamp), how often memories were read and where they\n"
    "were placed (placement.stats, placement.manifest), the saved indexes\n"
    "(fulltext.index, sidecar.codes), the note vaults' link graphs (link-graph),\n"
    "why the last start failed (last_start_failure.json), which folders finished\n"
    "their first read (first_sync_done) and the sync journal and its state\n"
    "(sync_journal.jsonl, sync_meta.json).\n"
    "\n"
    "tavelquorn_backup list --dest <this folder>/snapshots shows what is here.\n"
    "\n"
    "Set TAVELQUORN_DAILY_BACKUP=0 to stop the daily snapshot.\n";

// Looks at the entry itself without following a final link, so a link whose target is missing
// still counts as present. An entry that cannot be examined counts as absent.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

// write may take only part of the bytes or be interrupted by a signal, so the loop goes on from
// the count already written until nothing is left.
Status<base::FileError> write_all(int fd, std::string_view bytes, const fs::path& path) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_err(base::FileError::from_errno(errno, path.string()));
    }
    written += static_cast<size_t>(n);
  }
  return {};
}

// A file that was not there is a success: callers need only its absence.
Status<base::FileError> remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return make_err(base::FileError::from_errno(errno, path.string()));
  return {};
}

}  // namespace

bool daily_backup_enabled() { return base::read_switch(base::env_text_now("TAVELQUORN_DAILY_BACKUP")); }

fs::path backup_dir(const fs::path& store_dir) {
  // A variable set to the empty string counts as unset; any other value is used as it stands,
  // without being checked here.
  if (auto set = base::env_bytes_now("TAVELQUORN_BACKUP_DIR"); set && !set->empty()) return fs::path(*set);
  return default_backup_dir(store_dir);
}

// Places the backups beside the store, not in it: /home/u/tq/data gives /home/u/tq/backups, and
// /home/u/notes gives /home/u/notes-backups. A trailing slash is stripped first, since it makes
// filename() empty.
fs::path default_backup_dir(const fs::path& store_dir) {
  fs::path store = store_dir;
  while (store.has_relative_path() && store.filename().empty()) store = store.parent_path();
  const fs::path name = store.filename();
  const std::string text = name.string();
  // No sibling name can be built from these, so a fixed name in the parent folder is used. The
  // parent is reached with a literal \"..\" because parent_path() of \".\" or \"..\" would not
  // lead there.
  if (text.empty() || text == "." || text == ".." || !base::is_valid_utf8(text))
    return store_dir / ".." / "tavelquorn-backups";
  if (text == "data") return store.parent_path() / "backups";
  return store.parent_path() / (text + "-backups");
}

fs::path snapshots_dir(const fs::path& backup) { return backup / "snapshots"; }

// Gives a comparable absolute path even when its last parts do not exist yet. It climbs to the
// nearest existing entry, resolves the links in that, and appends the remainder: for /a/b/c where
// only /a exists and links to /data, the remainder is b/c and the answer is /data/b/c.
fs::path resolved_location(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  absolute = absolute.lexically_normal();
  fs::path existing = absolute;
  fs::path rest;
  while (!existing.empty() && !entry_exists(existing)) {
    // The root is its own parent, so without this check the climb would never end if the root
    // could not be examined.
    if (existing == existing.parent_path()) break;
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  fs::path canonical = fs::canonical(existing, ec);
  // A link that leads nowhere stops the climb but has no canonical form; the unresolved path is
  // kept then.
  if (ec) canonical = existing;
  return rest.empty() ? canonical : (canonical / rest).lexically_normal();
}

// Returns the reason for refusing the location, or nothing when neither rule refuses it. Both
// paths are resolved before the first test, so a link or a \"..\" in either does not hide that one
// lies within the other.
std::optional<std::string> check_backup_location(const fs::path& backup, const fs::path& store_dir) {
  if (path_within(resolved_location(backup), resolved_location(store_dir))) {
    return "the backup folder " + backup.string() +
           " is inside the data directory; set TAVELQUORN_BACKUP_DIR to a folder outside it";
  }
  if (platform::cloud_sync_folder_of(backup)) {
    return "the backup folder " + backup.string() +
           " is inside a cloud-synced folder, where its key would be uploaded with the snapshots; set "
           "TAVELQUORN_BACKUP_DIR to a local folder";
  }
  return std::nullopt;
}

std::string_view backup_readme_text() { return kReadme; }

EngineResult<backup::BackupCipherKey> prepare_backup_dir(const fs::path& backup) {
  if (auto made = state::create_private_folders(backup); !made.ok())
    return make_err(EngineError::io(IoError::from_os(made.error().os_code, "creating " + backup.string())));
  const fs::path readme = backup / "README.txt";
  // The README is a convenience, so failing to write it does not stop the backup.
  if (!entry_exists(readme)) (void)base::write_file_atomic(readme, kReadme);
  const fs::path key_file = backup / "backup.key";
  // A key is generated only where no entry exists: replacing one would leave the snapshots
  // encrypted with it unreadable. New or old, the key is then read back from the file, so both
  // cases return what is on disk.
  if (!entry_exists(key_file)) TQ_TRY(backup::backup_keygen(key_file, store::FileSystem::real()));
  return backup::read_backup_key(key_file);
}

// Returns the same text it leaves in the file. The old secret is removed before the new one is
// written, so a failure after that point leaves no secret file instead of an outdated one.
Result<std::string, base::FileError> issue_relay_secret(const fs::path& runtime_dir) {
  std::string secret(kRelaySecretPrefix);
  const uint64_t now = base::now_unix_ms();
  // Each ULID draws its own 80 random bits; generate() would only count up
  // from the first within one millisecond.
  for (int i = 0; i < 4; ++i) secret += ObjectKey::generate_at(now).to_string();

  const fs::path target = runtime_dir / std::string(kRelaySecretFile);
  const fs::path temporary = runtime_dir / (std::string(kRelaySecretFile) + ".tmp");
  TQ_TRY(remove_if_present(target));
  // A run that ended early may have left this file, and the O_EXCL open below would then fail.
  TQ_TRY(remove_if_present(temporary));
  // O_EXCL makes sure the file is newly created, so the 0600 mode applies from the start and
  // nobody else's open file receives the secret.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return make_err(base::FileError::from_errno(errno, temporary.string()));
  Status<base::FileError> written = write_all(fd, secret, temporary);
  // Flushed before the rename, so that the final name does not come to stand for contents that
  // have not reached the disk.
  if (written.ok() && ::fsync(fd) != 0) written = make_err(base::FileError::from_errno(errno, temporary.string()));
  // The descriptor is closed in every case, but a close error is reported only if nothing failed
  // earlier; the first error is the one returned.
  if (::close(fd) != 0 && written.ok()) written = make_err(base::FileError::from_errno(errno, temporary.string()));
  if (!written.ok()) {
    ::unlink(temporary.c_str());
    return make_err(std::move(written).error());
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // Saved first, because the unlink may overwrite errno.
    const int code = errno;
    ::unlink(temporary.c_str());
    return make_err(base::FileError::from_errno(code, target.string()));
  }
  return secret;
}

namespace {

// Where the store's runtime folder keeps its copy of the record; none when
// the store folder has no canonical form (it does not exist).
std::optional<fs::path> start_failure_copy(const fs::path& store_dir) {
  // The runtime folder is derived from the canonical path, so different spellings of one store
  // folder lead to the same copy.
  auto canonical = platform::canonical_path(store_dir);
  if (!canonical.ok()) return std::nullopt;
  auto runtime = runtime_dir(canonical.value());
  if (!runtime.ok()) return std::nullopt;
  return runtime.value() / std::string(records::kStartFailureFile);
}

// A file that is missing, unreadable or malformed gives no record, so a damaged one cannot hide a
// good one in the other place.
std::optional<records::StartFailure> read_start_failure_file(const fs::path& path) {
  auto bytes = base::read_file(path);
  if (!bytes.ok()) return std::nullopt;
  auto failure = records::read_start_failure_text(bytes.value());
  if (!failure.ok()) return std::nullopt;
  return std::move(failure).value();
}

}  // namespace

// Tries the store folder first and the runtime copy second. Success means one of them was written;
// if both fail, the error returned is that of the store folder, not of the fallback.
Status<base::FileError> record_start_failure(const fs::path& store_dir, std::string_view reason) {
  records::StartFailure failure{std::string(reason), base::now_unix_ms(), kProductVersion, store_dir.string()};
  const std::string text = records::write_start_failure_text(failure);
  auto in_store = base::write_file_atomic(store_dir / std::string(records::kStartFailureFile), text, {0600, false});
  // An older copy beside the store loses to this record when read.
  if (in_store.ok()) return in_store;
  const std::optional<fs::path> copy = start_failure_copy(store_dir);
  if (!copy || !prepare_runtime_dir(copy->parent_path()).ok()) return in_store;
  if (!base::write_file_atomic(*copy, text, {0600, false}).ok()) return in_store;
  return {};
}

void note_start_failure(const fs::path& store_dir, std::string_view reason, bool diagnostics) {
  // The record speaks for the store, so it is written under the store's
  // lock: a start refused because another process serves the store never
  // held it, and its failure would later be taken for the store's own.
  std::optional<store::StoreLock> held;
  std::error_code ec;
  // Without a store folder there is nothing to lock, and the record goes straight on to be tried.
  if (fs::is_directory(store_dir, ec)) {
    auto lock = store::StoreLock::acquire(store_dir, store::FileSystem::real());
    if (!lock.ok() && lock.error().is(EngineError::Kind::StoreLocked)) {
      diag_line(diagnostics, "the start failure is not recorded: another process holds the store (" +
                                 lock.error().message() + ")");
      return;
    }
    // Any other fault of the lock (a full disk) still leaves the record to
    // try, beside the store if not in it.
    if (lock.ok()) held.emplace(std::move(lock).value());
  }
  auto recorded = record_start_failure(store_dir, reason);
  if (!recorded.ok()) diag_line(diagnostics, "could not record the start failure: " + recorded.error().message());
}

// The copy wins only when strictly later: with the store's record at 1000 and the copy at 2000 the
// copy is returned, with both at 1000 the store's. That way a newer failure that could not be
// written into the store is not masked by an older one there.
std::optional<records::StartFailure> read_start_failure(const fs::path& store_dir) {
  std::optional<records::StartFailure> in_store =
      read_start_failure_file(store_dir / std::string(records::kStartFailureFile));
  const std::optional<fs::path> copy = start_failure_copy(store_dir);
  std::optional<records::StartFailure> aside = copy ? read_start_failure_file(*copy) : std::nullopt;
  if (!in_store) return aside;
  if (aside && aside->at_unix_ms > in_store->at_unix_ms) return aside;
  return in_store;
}

// Removes only the copy in the runtime folder; a record in the store folder stays and is still
// found by read_start_failure. The result of the removal is ignored.
void clear_start_failure_copy(const fs::path& runtime_dir) {
  ::unlink((runtime_dir / std::string(records::kStartFailureFile)).c_str());
}

}  // namespace tq::daemon
