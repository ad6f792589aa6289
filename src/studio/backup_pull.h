// Pulling the newest snapshot of a project into its folder: files changed
// only in the backup are written, files changed on both sides end up side by
// side as conflict copies, files another computer deleted go to the
// project's trash, and backup.json moves on to the merged snapshot. A local
// file is replaced only while it still holds what the last merge saw, and
// its old content goes into the trash first; anything else becomes a
// conflict copy or stays, and every file not handled is named in the
// report. The letter case of a name is brought in line with the snapshot's
// by real renames that never replace a taken name (folders here tell case
// apart, so a case-only rename elsewhere must not leave two files behind).
// Runs on the calling thread; touches the project folder and backup.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account/key_derivation.h"
#include "studio/backup_store.h"

namespace tq::studio {

struct PullReport {
  std::vector<std::string> written;
  std::vector<std::string> conflict_copies;
  std::vector<std::string> moved_to_trash;
  std::vector<std::string> problems;
  uint64_t snapshot_number = 0;
  bool incomplete = false;
  bool transcript_replaced = false;
};

struct PullOutcome {
  enum class Kind { kFailed, kNoBackup, kUpToDate, kPulled };
  Kind kind = Kind::kFailed;
  std::string message;  // kFailed
  PullReport report;    // kPulled
};

struct PullRequest {
  const BackupStore& store;
  std::span<const account::VaultKey> keys;
  std::string_view account_id;
  const std::filesystem::path& project;
  std::string_view project_id;
  int64_t now = 0;
  int64_t clock = 0;  // the clamped clock: stamps the trash, becomes clock_seen
};

PullOutcome pull_project_backup(const PullRequest& request);

// The first free "<stem>.conflict<ext>" or "<stem>.conflict-<n><ext>", or
// the first that already holds `sha256`.
struct ConflictCopy {
  std::string path;
  bool already_there = false;
};
ConflictCopy conflict_copy_path(const std::filesystem::path& project, std::string_view relative,
                                const std::optional<std::string>& sha256);

// Copies .tavelquorn/transcript.json into .tavelquorn/trash/<stamp>/.
Status<std::string> keep_transcript_in_trash(const std::filesystem::path& project, int64_t stamp);

// Renames the components of `relative` on disk to the snapshot's letter
// case; true when anything was renamed.
bool align_letter_case(const std::filesystem::path& project, std::string_view relative);

// now clamped into [clock_seen, clock_seen + 7 days] once a clock was seen.
int64_t clamp_backup_clock(int64_t now, int64_t clock_seen);

}  // namespace tq::studio
