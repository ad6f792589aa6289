#include "usage/usage_log.h"

#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <utility>

#include "base/atomic_file.h"
#include "base/time.h"

namespace tq::usage {
namespace {

constexpr int kBusyTimeoutMs = 2000;
constexpr mode_t kOwnerOnly = 0600;

constexpr const char* kCreateSchema =
    "CREATE TABLE IF NOT EXISTS tool_calls ("
    " id INTEGER PRIMARY KEY,"
    " ts_unix_ms INTEGER NOT NULL,"
    " tool TEXT NOT NULL,"
    " latency_ms INTEGER NOT NULL,"
    " client_name TEXT,"
    " client_version TEXT,"
    " session_id TEXT NOT NULL,"
    " hit_count INTEGER,"
    " empty INTEGER,"
    " status TEXT NOT NULL,"
    " error_code TEXT,"
    " partition_id TEXT);"
    "CREATE INDEX IF NOT EXISTS tool_calls_by_ts ON tool_calls (ts_unix_ms);"
    "CREATE INDEX IF NOT EXISTS tool_calls_by_session ON tool_calls (session_id);";

constexpr const char* kInsert =
    "INSERT INTO tool_calls (ts_unix_ms, tool, latency_ms, client_name, client_version, session_id, hit_count, "
    "empty, status, error_code, partition_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

SqliteError file_error(const std::string& what, int os_code) {
  return SqliteError{SQLITE_CANTOPEN, what + ": " + base::os_error_text(os_code)};
}

// The log and its journal files hold which programs the user ran and when:
// owner-only. A missing log is created 0600 before SQLite opens it (SQLite
// gives its -wal and -shm files the log's own mode); files an earlier
// version left open to others are narrowed. Nothing here opens a log that
// may already be open in this process, since closing any descriptor of a
// file drops the process's locks on it.
Status<SqliteError> make_files_owner_only(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return make_err(file_error("create " + path.string(), errno));
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string name = path.string() + suffix;
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return make_err(file_error("stat " + name, errno));
    }
    if (!S_ISREG(st.st_mode)) {
      return make_err(SqliteError{SQLITE_CANTOPEN, name + " is not a regular file"});
    }
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && ::chmod(name.c_str(), kOwnerOnly) != 0) {
      return make_err(file_error("chmod " + name, errno));
    }
  }
  return {};
}

}  // namespace

int64_t clamp_to_sql_integer(uint64_t value) {
  return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
}

Result<std::shared_ptr<UsageLog>, SqliteError> UsageLog::migrate(const std::filesystem::path& folder) {
  return migrate(folder, base::now_unix_ms());
}

Result<std::shared_ptr<UsageLog>, SqliteError> UsageLog::migrate(const std::filesystem::path& folder,
                                                                 uint64_t now_unix_ms) {
  const std::filesystem::path path = folder / kUsageLogFileName;
  TQ_TRY(make_files_owner_only(path));
  TQ_ASSIGN_OR_RETURN(SqliteDb db, SqliteDb::open(path, SqliteDb::Mode::kReadWriteCreate));
  TQ_TRY(db.set_busy_timeout_ms(kBusyTimeoutMs));
  TQ_TRY(db.exec("PRAGMA journal_mode=WAL;"));
  TQ_TRY(db.exec("PRAGMA synchronous=NORMAL;"));
  TQ_ASSIGN_OR_RETURN(const int64_t version, db.query_int("PRAGMA user_version;"));

  if (version < kUsageSchemaVersion) {
    // The first layout named the last column project_id.
    bool has_old_column = false;
    {
      auto probe = db.prepare("SELECT project_id FROM tool_calls LIMIT 0");
      if (probe.ok()) {
        has_old_column = true;
      } else if ((probe.error().code & 0xff) != SQLITE_ERROR) {
        // Busy or broken rather than "no such table or column".
        return make_err(std::move(probe).error());
      }
    }
    if (has_old_column) TQ_TRY(db.exec("ALTER TABLE tool_calls RENAME COLUMN project_id TO partition_id;"));
  }
  TQ_TRY(db.exec(kCreateSchema));
  // A log written by a newer version keeps its version: lowering it would
  // let that version's own migration run again over its own layout.
  if (version < kUsageSchemaVersion) TQ_TRY(db.exec("PRAGMA user_version = 2;"));

  const uint64_t cutoff = now_unix_ms > kUsageRetentionMs ? now_unix_ms - kUsageRetentionMs : 0;
  TQ_ASSIGN_OR_RETURN(SqliteStatement prune, db.prepare("DELETE FROM tool_calls WHERE ts_unix_ms < ?1"));
  TQ_TRY(prune.bind_int(1, clamp_to_sql_integer(cutoff)));
  TQ_TRY(prune.run());
  return std::make_shared<UsageLog>(path, std::move(db));
}

Result<std::optional<std::shared_ptr<UsageLog>>, SqliteError> UsageLog::open(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kUsageLogFileName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::shared_ptr<UsageLog>>();
  // A read-only connection would still create the -wal and -shm files
  // beside the log and leave them behind. They exist while any connection
  // has the log open; without them no writer is at work, and the file is
  // read as it stands, without creating anything.
  std::error_code ec;
  const bool writer_open = std::filesystem::exists(path.string() + "-wal", ec);
  const auto mode = writer_open ? SqliteDb::Mode::kReadOnly : SqliteDb::Mode::kReadOnlyImmutable;
  TQ_ASSIGN_OR_RETURN(SqliteDb db, SqliteDb::open(path, mode));
  TQ_TRY(db.set_busy_timeout_ms(kBusyTimeoutMs));
  return std::optional<std::shared_ptr<UsageLog>>(std::make_shared<UsageLog>(path, std::move(db)));
}

struct UsageLog::QueuedRow {
  const ToolCallRecord* call = nullptr;
  bool done = false;
  // Its own, so that the end of one transaction wakes only the callers it
  // wrote and the one that writes next.
  std::condition_variable woken;
  Status<SqliteError> outcome;
};

Status<SqliteError> UsageLog::record(const ToolCallRecord& call) {
  QueuedRow mine;
  mine.call = &call;
  std::unique_lock queue(queue_mutex_);
  queued_.push_back(&mine);
  // Whoever finds no writer at work writes every row waiting by then.
  mine.woken.wait(queue, [&] { return mine.done || rows_being_written_ == 0; });
  if (mine.done) return std::move(mine.outcome);
  const std::vector<QueuedRow*> rows = std::exchange(queued_, {});
  rows_being_written_ = rows.size();
  queue.unlock();
  {
    std::lock_guard lock(mutex_);
    try {
      write_rows(rows);
    } catch (...) {
      // Whatever was thrown, the rows' callers get an answer and the next
      // writer finds no transaction left open.
      try {
        (void)db_.exec("ROLLBACK;");
      } catch (...) {
      }
      for (QueuedRow* row : rows) row->outcome = make_err(SqliteError{SQLITE_NOMEM, "writing the usage rows failed"});
    }
  }
  queue.lock();
  rows_being_written_ = 0;
  for (QueuedRow* row : rows) {
    row->done = true;
    // Under the queue's mutex: the row lives on its caller's stack, and the
    // caller cannot leave before the mutex is given back.
    if (row != &mine) row->woken.notify_one();
  }
  if (!queued_.empty()) queued_.front()->woken.notify_one();
  return std::move(mine.outcome);
}

void UsageLog::write_rows(const std::vector<QueuedRow*>& rows) {
  if (rows.size() == 1) {
    rows.front()->outcome = insert(*rows.front()->call);
    return;
  }
  // A log another writer keeps busy past the busy timeout fails the group
  // at once, rather than each of its rows after a timeout of its own.
  if (auto begun = db_.exec("BEGIN IMMEDIATE;"); !begun.ok()) {
    for (QueuedRow* row : rows) row->outcome = begun;
    return;
  }
  auto written = [&]() -> Status<SqliteError> {
    for (QueuedRow* row : rows) {
      if (auto inserted = insert(*row->call); !inserted.ok()) {
        // A failed statement may have ended the transaction itself; either
        // way none of the rows stays.
        (void)db_.exec("ROLLBACK;");
        return inserted;
      }
    }
    if (auto committed = db_.exec("COMMIT;"); !committed.ok()) {
      (void)db_.exec("ROLLBACK;");
      return committed;
    }
    return {};
  }();
  if (written.ok()) {
    for (QueuedRow* row : rows) row->outcome = written;
    return;
  }
  // One row's failure must not cost its neighbours theirs: each is tried
  // again on its own, as it would have been had it come alone.
  for (QueuedRow* row : rows) row->outcome = insert(*row->call);
}

Status<SqliteError> UsageLog::insert(const ToolCallRecord& call) {
  if (!insert_) {
    TQ_ASSIGN_OR_RETURN(SqliteStatement prepared, db_.prepare(kInsert));
    insert_.emplace(std::move(prepared));
  }
  SqliteStatement& insert = *insert_;
  std::optional<int64_t> hit_count;
  std::optional<int64_t> empty;
  if (call.hit_count) {
    hit_count = clamp_to_sql_integer(*call.hit_count);
    empty = *call.hit_count == 0 ? 1 : 0;
  }
  TQ_TRY(insert.bind_int(1, clamp_to_sql_integer(call.ts_unix_ms)));
  TQ_TRY(insert.bind_text(2, call.tool));
  TQ_TRY(insert.bind_int(3, clamp_to_sql_integer(call.latency_ms)));
  TQ_TRY(insert.bind_optional_text(4, call.client_name));
  TQ_TRY(insert.bind_optional_text(5, call.client_version));
  TQ_TRY(insert.bind_text(6, call.session_id));
  TQ_TRY(insert.bind_optional_int(7, hit_count));
  TQ_TRY(insert.bind_optional_int(8, empty));
  TQ_TRY(insert.bind_text(9, call.status));
  TQ_TRY(insert.bind_optional_text(10, call.error_code));
  TQ_TRY(insert.bind_optional_text(11, call.partition_id));
  Status<SqliteError> ran = insert.run();
  // Ready for the next row whatever happened; a failed run's reset only
  // repeats its error.
  (void)insert.reset();
  return ran;
}

size_t UsageLog::rows_unanswered() const {
  std::lock_guard queue(queue_mutex_);
  return queued_.size() + rows_being_written_;
}

}  // namespace tq::usage
