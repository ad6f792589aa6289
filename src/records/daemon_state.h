// Three small records the daemon keeps in files of its own: the compaction
// intent written beside a compaction's output segment, the undo list of
// recent forgets (recent_forgets.json), and the record of the last daily
// backup (last_daily_backup.json). Reads and writes only the files named.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/result.h"
#include "records/json/json_read.h"

namespace tq::records {

// Written before a compaction publishes its output segment.
struct CompactionIntent {
  uint64_t output_segment_id = 0;
  std::vector<uint64_t> input_segment_ids;
  bool operator==(const CompactionIntent&) const = default;
};

json::JsonResult<CompactionIntent> read_compaction_intent(std::string_view bytes);
// Compact, keys output_segment_id then input_segment_ids.
std::string write_compaction_intent_text(const CompactionIntent& intent);
// "<output segment id text>.compaction-intent"
std::string compaction_intent_file_name(std::string_view output_segment_file_stem);

enum class ForgetKind { kForget, kPartitionArchive };  // "forget", "partition_archive"

// One undoable forget or partition archive.
struct RecentForget {
  std::string key;  // the memory's key, or the archived partition's id
  std::vector<std::string> chunk_keys;
  uint64_t deleted_at_unix_ms = 0;
  ForgetKind kind = ForgetKind::kForget;
  std::string partition_id;  // the archived partition's id; empty for a forget
  std::optional<std::string> client;
  std::optional<std::string> mode;  // "revert", "chain" or "object" for a forget
  std::optional<std::string> restore_supersedes;
  bool operator==(const RecentForget&) const = default;
};

inline constexpr std::string_view kRecentForgetsFile = "recent_forgets.json";

json::JsonResult<std::vector<RecentForget>> read_recent_forgets_text(std::string_view bytes);
// An indented array; each entry's keys in declaration order, chunk_keys
// only when not empty, partition_id always, client, mode and
// restore_supersedes only when present. What is written reads back equal.
std::string write_recent_forgets_text(const std::vector<RecentForget>& entries);
// The list in a store folder: empty when the file is missing; the reason
// when it cannot be read or does not read whole, so that the caller can set
// the file aside before a save replaces it.
tq::Result<std::vector<RecentForget>, std::string> load_recent_forgets(const std::filesystem::path& store_folder);
tq::Status<base::FileError> save_recent_forgets(const std::filesystem::path& store_folder,
                                                const std::vector<RecentForget>& entries);

// When the last daily backup ran.
struct LastBackup {
  uint64_t at_unix_ms = 0;
  std::string snapshot_id;
  uint64_t bytes_written = 0;
  bool operator==(const LastBackup&) const = default;
};

inline constexpr std::string_view kLastBackupFile = "last_daily_backup.json";
inline constexpr uint64_t kDailyBackupIntervalMs = 86'400'000;
// How far ahead of the clock a recorded backup time may lie and still be
// believed; a time further ahead comes from a wrong clock or a damaged file.
inline constexpr uint64_t kBackupClockSkewMs = 3'600'000;

json::JsonResult<LastBackup> read_last_backup_text(std::string_view bytes);
// Indented, keys at_unix_ms, snapshot_id, bytes_written.
std::string write_last_backup_text(const LastBackup& last);
// None when the file is missing, unreadable or does not read.
std::optional<LastBackup> read_last_backup(const std::filesystem::path& backup_folder);
tq::Status<base::FileError> write_last_backup(const std::filesystem::path& backup_folder, const LastBackup& last);
// Whether a daily backup is due: with no record, or when the last one is
// 24 hours old or more. A last time more than kBackupClockSkewMs ahead of
// now cannot be trusted and makes the backup due, so a clock that was wrong
// once (or a damaged file) cannot stop daily backups for good.
bool daily_backup_due(const std::optional<LastBackup>& last, uint64_t now_unix_ms);

// Why the last start of the daemon failed, for the administration tool.
struct StartFailure {
  std::string reason;
  uint64_t at_unix_ms = 0;
  std::string version;
  std::string store_dir;
  bool operator==(const StartFailure&) const = default;
};

inline constexpr std::string_view kStartFailureFile = "last_start_failure.json";

json::JsonResult<StartFailure> read_start_failure_text(std::string_view bytes);
// Indented, keys reason, at_unix_ms, version, store_dir.
std::string write_start_failure_text(const StartFailure& failure);

}  // namespace tq::records

namespace tq::records::json {
TQ_JSON_READ_DECLARE(CompactionIntent);
TQ_JSON_READ_DECLARE(ForgetKind);
TQ_JSON_READ_DECLARE(RecentForget);
TQ_JSON_READ_DECLARE(LastBackup);
TQ_JSON_READ_DECLARE(StartFailure);
}  // namespace tq::records::json
