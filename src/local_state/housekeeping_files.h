// The small files the daemon keeps beside its store: the daily backup folder
// (where it is, its README.txt, its backup.key, and the check that keeps it
// out of the store folder and out of cloud-synced folders), the relay secret
// relay_role.secret in the runtime folder, issued afresh at every start, the
// name of the tray's single-instance lock, and
// last_start_failure.json, which tells the administration tool and the tray
// why the last start failed (kept in the runtime folder when the store
// folder takes no write). The last-backup record and the start-failure record have
// their text forms in the records module. Touches only these files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backup/backup_key.h"
#include "base/atomic_file.h"
#include "base/result.h"
#include "base/engine_error.h"
#include "records/daemon_state.h"

namespace tq::daemon {

namespace fs = std::filesystem;

// The tray's single-instance lock in the data folder it serves, held open
// from its start to its end: what tells which data folder a running tray
// serves.
inline constexpr char kTrayLockFileName[] = "tray.lock";

// TAVELQUORN_DAILY_BACKUP, trimmed, is not exactly "0".
bool daily_backup_enabled();

// TAVELQUORN_BACKUP_DIR when set and not empty, else default_backup_dir.
fs::path backup_dir(const fs::path& store_dir);
// Beside the store folder: "backups" beside a folder named "data", else
// "<name>-backups"; "<store>/../tavelquorn-backups" without a usable name.
fs::path default_backup_dir(const fs::path& store_dir);
fs::path snapshots_dir(const fs::path& backup_dir);

// The canonical form of the deepest ancestor of `path` that exists, with
// the rest of the path after it (lexically normalised), so that links and
// ".." in either folder cannot hide where it really is.
fs::path resolved_location(const fs::path& path);

// None when the folder will do; otherwise the text that turns the daily
// backup off (inside the store folder, or inside a cloud-synced folder).
std::optional<std::string> check_backup_location(const fs::path& backup_dir, const fs::path& store_dir);

// The fixed text of README.txt.
std::string_view backup_readme_text();

// The folder (owner-only when new), README.txt when missing, backup.key
// when missing (never replaced), then the key read back.
EngineResult<backup::BackupCipherKey> prepare_backup_dir(const fs::path& backup_dir);

// A fresh secret: the prefix "TQRS1" and four ULIDs whose random parts come
// from the operating system's random source (109 ASCII characters). Written
// owner-only to "relay_role.secret" through "relay_role.secret.tmp" made
// exclusively without following links; the text is never logged.
inline constexpr std::string_view kRelaySecretPrefix = "TQRS1";
inline constexpr std::string_view kRelaySecretFile = "relay_role.secret";
Result<std::string, base::FileError> issue_relay_secret(const fs::path& runtime_dir);

// last_start_failure.json in the store folder with the reason, the time,
// this version and the store folder. A store folder that takes no write (a
// full disk, the commonest reason for the failure) gets its record in the
// store's runtime folder instead, where the reader below looks as well.
Status<base::FileError> record_start_failure(const fs::path& store_dir, std::string_view reason);
// Records while holding the store's lock, and says so in a diagnostics line
// when recording failed. Another process holding the store means this
// start never held it: nothing is recorded (that process serves the store).
// Call with the store not open in this process.
void note_start_failure(const fs::path& store_dir, std::string_view reason, bool diagnostics);
// The newer of the two records, none when neither reads as one.
std::optional<records::StartFailure> read_start_failure(const fs::path& store_dir);
// A start that opened the store removes the runtime folder's copy (the
// store's own record goes with the open).
void clear_start_failure_copy(const fs::path& runtime_dir);

}  // namespace tq::daemon
