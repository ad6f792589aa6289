// The blocking bodies of the daemon's background tasks that need the store's
// write side: each takes it under its holder name in LockHolders, does its
// work, and always gives it back before returning. They run on plain threads
// or the runtime's blocking pool, never on a runtime thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "backup/backup_key.h"
#include "base/result.h"
#include "engine/shared_store.h"

namespace tq::engine {

// The reopen of a store that a failed write poisoned: holder admin, then
// Store::reopen_after_write_failure on the store in place.
EngineResult<ReopenOutcome> reopen_section(SharedStore& shared);

// What the daily backup made.
struct DailyBackupDone {
  std::string snapshot_id;
  uint64_t bytes_written = 0;
  uint64_t at_unix_ms = 0;

  bool operator==(const DailyBackupDone&) const = default;
};

inline constexpr size_t kDailyBackupsKept = 7;

// Readies the backup folder (the folder, its README and the key file) and
// gives the backup key.
using PrepareBackupFolder = std::function<EngineResult<backup::BackupCipherKey>(const std::filesystem::path&)>;

// The daily backup: prepares the folder, takes a snapshot into its
// "snapshots" folder under holder backup (keeping 7), gives the store back
// whatever happened, then records the last backup in the folder. Every
// failure comes back as its text.
tq::Result<DailyBackupDone, std::string> daily_backup_section(const std::filesystem::path& backup_folder,
                                                              SharedStore& shared, const PrepareBackupFolder& prepare);

}  // namespace tq::engine
