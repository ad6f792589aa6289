/*
 * Puts SQLite's C calls behind two move-only owners: a connection prepares statements, a statement
 * has its values bound, is stepped row by row and is read through the column methods. A failing
 * result code is turned into an error value by one shared helper, which asks the connection for
 * its latest error, so it has to run before any other call on that connection. The connection is
 * opened without a mutex of its own, so two threads must not use it, or its statements, at the
 * same time.
 */
#include "usage/sqlite.h"

#include <climits>

namespace tq::usage {
namespace {

SqliteError error_of(sqlite3* db, std::string_view what, int code) {
  SqliteError e;
  e.code = db ? sqlite3_extended_errcode(db) : code;
  // The connection's code is kept only when its low byte, the primary code, agrees with the one
  // just returned. For a returned 5 (SQLITE_BUSY), a connection code of 517 is kept as the finer
  // form of 5, while a 0 is replaced by 5.
  if ((e.code & 0xff) != (code & 0xff)) e.code = code;
  e.message = std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
  return e;
}

// A file path as the path of an SQLite URI: every byte but letters, digits,
// "/" and "-._~" percent-encoded.
std::string uri_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned so that bytes above 0x7F give valid indexes into kHex: 0xC3 becomes "%C3",
  // and "?" (0x3F) becomes "%3F".
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  // Without this test a self-move would finalise the statement and leave the object empty.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SqliteError SqliteStatement::error(std::string_view what, int code) const {
  return error_of(sqlite3_db_handle(stmt_), what, code);
}

// SQLite refuses to bind on a statement that has been stepped and not reset, so rebinding comes
// after reset().
Status<SqliteError> SqliteStatement::bind_int(int index, int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return make_err(error("bind", rc));
  return {};
}

Status<SqliteError> SqliteStatement::bind_text(int index, std::string_view text) {
  // SQLite takes the length as an int. 2147483648 bytes would turn negative in the cast, which
  // SQLite reads as "up to the first NUL".
  if (text.size() > static_cast<size_t>(INT_MAX)) return make_err(SqliteError{SQLITE_TOOBIG, "bind: text too long"});
  const int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return make_err(error("bind", rc));
  return {};
}

Status<SqliteError> SqliteStatement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return make_err(error("bind", rc));
  return {};
}

Status<SqliteError> SqliteStatement::bind_optional_int(int index, const std::optional<int64_t>& value) {
  return value ? bind_int(index, *value) : bind_null(index);
}

Status<SqliteError> SqliteStatement::bind_optional_text(int index, const std::optional<std::string>& text) {
  return text ? bind_text(index, *text) : bind_null(index);
}

Result<bool, SqliteError> SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return make_err(error("step", rc));
}

// Rows are passed over unread. The statement is not reset here, so the caller does that before
// binding again.
Status<SqliteError> SqliteStatement::run() {
  for (;;) {
    auto row = step();
    if (!row.ok()) return make_err(std::move(row).error());
    if (!*row) return {};
  }
}

// After a failed step SQLite returns that step's error here again, so an error need not mean a new
// failure.
Status<SqliteError> SqliteStatement::reset() {
  const int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return make_err(error("reset", rc));
  return {};
}

// A NULL reads as 0 here and in column_double; column_is_null tells it from a stored zero.
int64_t SqliteStatement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }
double SqliteStatement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }
bool SqliteStatement::column_is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string SqliteStatement::column_text(int column) const { return std::string(column_view(column)); }

std::string_view SqliteStatement::column_view(int column) const {
  // The text is fetched before its length, since fetching may convert the value and
  // sqlite3_column_bytes then counts the converted bytes.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!text) return {};
  return std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> SqliteStatement::column_optional_text(int column) const {
  // The type is asked first because SQLite leaves it undefined once reading has converted the
  // value.
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

Result<SqliteDb, SqliteError> SqliteDb::open(const std::filesystem::path& path, Mode mode) {
  int flags = SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  std::string name = path.string();
  switch (mode) {
    case Mode::kReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case Mode::kReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
    case Mode::kReadOnlyImmutable:
      // Only a URI can say "immutable"; the path goes in percent-encoded,
      // so no character of it can add a parameter of its own.
      flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
      // "/tmp/a?b" becomes "file:/tmp/a%3Fb?immutable=1".
      name = "file:" + uri_path(name) + "?immutable=1";
      break;
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still hands back a connection, which holds the error text and must be
    // closed, in that order.
    SqliteError e = error_of(db, "open " + path.string(), rc);
    sqlite3_close_v2(db);
    return make_err(std::move(e));
  }
  return SqliteDb(db);
}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

// With close_v2 a connection that still has statements lingers until the last is finalised, so
// either may be destroyed first.
SqliteDb::~SqliteDb() { sqlite3_close_v2(db_); }

SqliteError SqliteDb::error(std::string_view what, int code) const { return error_of(db_, what, code); }

Status<SqliteError> SqliteDb::set_busy_timeout_ms(int ms) {
  const int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return make_err(error("busy timeout", rc));
  return {};
}

// Stops at the first statement that fails; those before it have already run.
Status<SqliteError> SqliteDb::exec(const char* fixed_sql) {
  const int rc = sqlite3_exec(db_, fixed_sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return make_err(error("exec", rc));
  return {};
}

Result<SqliteStatement, SqliteError> SqliteDb::prepare(std::string_view sql) {
  if (sql.size() > static_cast<size_t>(INT_MAX)) return make_err(SqliteError{SQLITE_TOOBIG, "prepare: SQL too long"});
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in the text is compiled; the null last argument drops whatever
  // follows it.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return make_err(error("prepare", rc));
  }
  return SqliteStatement(stmt);
}

// Later rows are not looked at, and a NULL comes back as 0. The value is read before the statement
// is finalised on return.
Result<int64_t, SqliteError> SqliteDb::query_int(const char* fixed_sql) {
  TQ_ASSIGN_OR_RETURN(SqliteStatement stmt, prepare(fixed_sql));
  TQ_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return make_err(SqliteError{SQLITE_ERROR, "query: no row"});
  return stmt.column_int(0);
}

}  // namespace tq::usage
