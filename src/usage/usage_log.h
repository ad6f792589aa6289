// The tool-call usage log: `usage.sqlite3` in a store folder, one row per
// recorded MCP tool call in table `tool_calls`, write-ahead journal, schema
// version 2 in `user_version`, rows older than 90 days pruned whenever a
// writer opens it. This module owns the file, its schema and migration, the
// writer's and the reader's open, the insert and the summary
// (usage_summary.h). Touches only `usage.sqlite3` and its -wal and -shm
// files, which it keeps owner-only (0600).
//
// A handle holds one SQLite connection behind a mutex; every statement on
// it runs under that mutex. Rows handed in while another caller writes
// wait together and go in one transaction, written by one of them, so that
// callers queued on a busy log pay for one commit between them rather than
// one each; each caller returns only once its own row is committed or has
// failed. Handles are shared by reference counting
// (std::shared_ptr), and the connection closes with the last one. Several
// handles and processes may use the file at once: readers run beside one
// writer, and a second writer waits up to the 2-second busy timeout.
// Every call blocks; callers on the asynchronous runtime run them on a
// blocking worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "catalogue/usage_records.h"
#include "usage/sqlite.h"

namespace tq::usage {

inline constexpr const char* kUsageLogFileName = "usage.sqlite3";
inline constexpr int64_t kUsageSchemaVersion = 2;
inline constexpr uint64_t kUsageRetentionMs = 90ull * 86'400'000ull;

// What the tool-call wrapper hands over for one call.
struct ToolCallRecord {
  uint64_t ts_unix_ms = 0;  // start of the call
  std::string tool;
  uint64_t latency_ms = 0;
  std::optional<std::string> client_name;
  std::optional<std::string> client_version;
  std::string session_id;  // one per MCP connection
  std::optional<uint64_t> hit_count;
  std::string status;  // "ok", "error", or the status a result carried
  std::optional<std::string> error_code;
  std::optional<std::string> partition_id;
};

class UsageLog {
 public:
  // Opens the log of `folder` for writing: creates the file (0600) when it
  // is missing, sets the journal and synchronous modes, brings an older
  // schema to version 2 (a newer one is left as it is), makes sure the table
  // and its indexes exist, and deletes the rows older than 90 days before
  // `now_unix_ms`. Any failing step closes the connection and is returned.
  static Result<std::shared_ptr<UsageLog>, SqliteError> migrate(const std::filesystem::path& folder,
                                                                 uint64_t now_unix_ms);
  static Result<std::shared_ptr<UsageLog>, SqliteError> migrate(const std::filesystem::path& folder);

  // Opens an existing log read-only; none when no file is at the path.
  // Never creates, migrates or prunes, and creates no -wal or -shm file
  // either: when no connection has the log open it is read as it stands, so
  // a handle from here serves one read and is then let go.
  static Result<std::optional<std::shared_ptr<UsageLog>>, SqliteError> open(const std::filesystem::path& folder);

  // Inserts one row, returning once it is committed or has failed. Counts
  // above the largest signed 64-bit value are stored as that value; `empty`
  // is derived from `hit_count`. Rows of callers that waited together share
  // a transaction; when any step of it fails, each row is written again on
  // its own, so that a row fails only when it would have failed alone.
  Status<SqliteError> record(const ToolCallRecord& call);

  // The figures of the rows at or after `since` (every row when none), the
  // system's own probe sessions left out and counted apart, with at most
  // `sessions` recent sessions broken down by tool (usage_summary.cc).
  Result<catalogue::UsageSummary, SqliteError> summary(std::optional<uint64_t> since, uint64_t sessions);

  const std::filesystem::path& path() const { return path_; }

  // Rows handed to record() that have no outcome yet, queued or being
  // written, for tests.
  size_t rows_unanswered() const;

  UsageLog(std::filesystem::path path, SqliteDb db) : path_(std::move(path)), db_(std::move(db)) {}

 private:
  struct QueuedRow;

  // Writes the rows in one transaction (one alone needs none), or one by
  // one when the transaction fails, and sets each one's outcome. Caller
  // holds mutex_.
  void write_rows(const std::vector<QueuedRow*>& rows);
  Status<SqliteError> insert(const ToolCallRecord& call);

  std::filesystem::path path_;
  std::mutex mutex_;
  SqliteDb db_;
  // Prepared on the first insert and kept; finalised before db_ closes.
  std::optional<SqliteStatement> insert_;

  // The rows waiting for the writer, and how many the writer at work is
  // writing (none: nobody writes).
  mutable std::mutex queue_mutex_;
  std::vector<QueuedRow*> queued_;
  size_t rows_being_written_ = 0;
};

// Signed 64-bit storage of an unsigned count: values past INT64_MAX are
// stored as INT64_MAX.
int64_t clamp_to_sql_integer(uint64_t value);

}  // namespace tq::usage
