// A small owner of SQLite connections and prepared statements: a connection
// is closed, and a statement finalised, exactly once, and every failure
// comes back as a value with SQLite's code and message. Text from outside
// reaches SQL only through bound parameters; exec() is for fixed SQL the
// program itself holds. Touches the database files it is asked to open.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tq::usage {

struct SqliteError {
  int code = SQLITE_ERROR;  // SQLite's extended result code
  std::string message;      // "<what failed>: <SQLite's text>"

  // Another connection held the lock past the busy timeout.
  bool busy() const { return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED; }
};

class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(SqliteStatement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Parameters are numbered from 1 (?1, ?2, ...). A text is bound as a copy.
  Status<SqliteError> bind_int(int index, int64_t value);
  Status<SqliteError> bind_text(int index, std::string_view text);
  Status<SqliteError> bind_null(int index);
  Status<SqliteError> bind_optional_int(int index, const std::optional<int64_t>& value);
  Status<SqliteError> bind_optional_text(int index, const std::optional<std::string>& text);

  // Runs to the next row: true when a row is ready, false when done.
  Result<bool, SqliteError> step();
  // Runs a statement that gives no rows to its end.
  Status<SqliteError> run();
  // Makes the statement ready to run again; bindings stay until rebound.
  Status<SqliteError> reset();

  // Column values of the current row, numbered from 0.
  int64_t column_int(int column) const;
  double column_double(int column) const;
  bool column_is_null(int column) const;
  std::string column_text(int column) const;
  // The text of a column, valid until the next step, reset or finalise.
  std::string_view column_view(int column) const;
  std::optional<std::string> column_optional_text(int column) const;

 private:
  friend class SqliteDb;
  SqliteStatement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  SqliteError error(std::string_view what, int code) const;

  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteDb {
 public:
  enum class Mode {
    kReadWriteCreate,  // creates the file when missing
    kReadOnly,         // never creates or writes the file itself
    // Never creates or writes any file: no lock, no -wal or -shm file. Only
    // for a file that no connection has open, read once and let go; it
    // assumes the file does not change while it is open.
    kReadOnlyImmutable,
  };

  // Opens the file without following a symbolic link at its path.
  static Result<SqliteDb, SqliteError> open(const std::filesystem::path& path, Mode mode);

  SqliteDb(SqliteDb&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  ~SqliteDb();

  // How long a statement that meets another connection's lock retries.
  Status<SqliteError> set_busy_timeout_ms(int ms);
  // Runs fixed SQL of the program, one or more statements, without parameters.
  Status<SqliteError> exec(const char* fixed_sql);
  // Prepares one statement; its values are bound, never written into it.
  Result<SqliteStatement, SqliteError> prepare(std::string_view sql);
  // The first column of the only row of a fixed statement as an integer.
  Result<int64_t, SqliteError> query_int(const char* fixed_sql);

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  SqliteError error(std::string_view what, int code) const;

  sqlite3* db_ = nullptr;
};

}  // namespace tq::usage
