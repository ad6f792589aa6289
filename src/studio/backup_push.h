// Pushing a project backup: the folder scanned, each path screened (names
// that cannot be saved or do not work on every computer reported, hidden
// ones counted), every accepted file read once in 4 MiB pieces, the blocks
// the account lacks sealed and uploaded, and a new numbered snapshot
// manifest written when anything changed. The account changes in this
// order only: blocks, the index entry, the manifest; backup.json last. A
// push never overwrites a backup that moved on without this computer
// (Retry), asks before a snapshot would delete most saved files, and stops
// between files and blocks when its backup is cancelled. Runs on the
// calling thread; touches the project folder (reading) and backup.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/key_derivation.h"
#include "studio/backup_store.h"
#include "studio/project_meta.h"

namespace tq::studio {

inline constexpr std::string_view kBackupCancelled =
    "Backup cancelled. Nothing else was changed. The next backup carries on from here. An unfinished backup is "
    "cleaned up after 14 days.";
inline constexpr std::string_view kBackupOlderThanSeen =
    "The backup in your account is older than the one this computer last saw, so nothing was changed. If another "
    "computer deleted this project, Studio moves it to the Trash here. If you cleared your storage yourself, "
    "restore it from the Trash to save it again. If not, check your TavelQuorn account.";
inline constexpr std::string_view kNoBackupIdYet = "This project has no backup id yet.";

struct StorageBudget {
  uint64_t used_bytes = 0;
  uint64_t ceiling_bytes = UINT64_MAX;
  bool deletions_confirmed = false;
};

struct PushOutcome {
  enum class Kind { kFailed, kRetry, kUnchanged, kPushed };
  Kind kind = Kind::kFailed;
  std::string message;  // kFailed
  uint64_t snapshot = 0;  // kRetry: the number to pull first; kPushed: the new one
  std::vector<std::string> problems;
  size_t hidden = 0;
  size_t files = 0;
  size_t blocks_uploaded = 0;
  uint64_t bytes_uploaded = 0;
};

struct PushRequest {
  const BackupStore& store;
  std::span<const account::VaultKey> keys;
  std::string_view account_id;
  std::string_view device_id;
  const std::filesystem::path& project;
  const Meta& record;
  StorageBudget budget;
  int64_t now = 0;
};

PushOutcome push_project_backup(const PushRequest& request);

// Forgets the folder's bookkeeping, keeping only the account it belongs to.
Status<std::string> reset_backup_state(const std::filesystem::path& project);

Result<std::set<std::string>, std::string> list_backup_blocks(const BackupStore& store, std::string_view prefix);

// "this file name cannot be saved", "this name does not work on every
// computer", or empty when accepted; `hidden` when a component is hidden.
std::string screen_push_path(std::string_view path, bool& hidden);

}  // namespace tq::studio
