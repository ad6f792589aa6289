// A project's backup bookkeeping, `.tavelquorn/backup.json` (`BackupState`):
// its JSON form (two-space indentation, keys in a fixed order, every key
// written, maps and sets in byte order), its strict reading (a missing file
// is the empty record; a damaged one is reported, never guessed at) and its
// replacement through a flushed temporary file in the pinned `.tavelquorn`
// folder. Touches `<project>/.tavelquorn/backup.json` only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tq::studio {

struct BackupState {
  uint64_t seen = 0;  // highest snapshot number seen in the account
  uint64_t last = 0;  // snapshot the folder was last wholly in step with
  std::string account;
  std::map<std::string, std::string> base;  // path -> SHA-256 hex in `last`
  int32_t prefix_version = 0;
  std::set<std::string> unrestorable;
  std::string last_sha;  // SHA-256 hex of the sealed manifest of `last`
  int32_t key_floor = 0;
  int64_t clock_seen = 0;

  bool operator==(const BackupState&) const = default;
};

inline constexpr std::string_view kBackupStateLost =
    "This computer has lost track of this backup, so nothing was changed. Studio will start its notes again. "
    "Your files are not touched.";

std::string backup_state_json(const BackupState& state);
std::optional<BackupState> parse_backup_state_json(std::string_view text);

Result<BackupState, std::string> read_backup_state(const std::filesystem::path& project);
Status<std::string> write_backup_state(const std::filesystem::path& project, const BackupState& state);
// Removes backup.json; a missing file (or `.tavelquorn`) is success.
Status<std::string> clear_backup_state(const std::filesystem::path& project);

}  // namespace tq::studio
