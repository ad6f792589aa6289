/*
 * Lists the clients that have called tools, newest call first, from the usage log of a data
 * folder. Opening gives a reader that holds a read-only connection; its query does the grouping
 * and leaves out probe sessions, and the loop then drops this system's own client names. A mutex
 * covers both the query and the stepping, as they use the reader's one connection.
 */
#include "client_config/recent_clients.h"

#include <string_view>
#include <system_error>

#include "usage/usage_summary.h"

namespace tq::client_config {
namespace {

constexpr std::string_view kOwnClientNames[] = {"tavelquorn_liveness", "tavelquorn-internal", "tavelquorn_preflight"};
constexpr int kBusyTimeoutMs = 2000;

bool is_own_client_name(std::string_view name) {
  for (std::string_view own : kOwnClientNames) {
    if (name == own) return true;
  }
  return false;
}

}  // namespace

const std::string& recent_clients_sql() {
  // Calls of a at 5 and 12 and of b at 9 give a with 12, then b with 9. The subquery must yield no
  // NULL, or NOT IN would match no row.
  static const std::string sql = "SELECT client_name, MAX(ts_unix_ms) FROM tool_calls\n"
                                 "WHERE client_name IS NOT NULL\n"
                                 "AND session_id NOT IN (" + usage::probe_sessions_sql() + ")\n"
                                 "GROUP BY client_name\n"
                                 "ORDER BY MAX(ts_unix_ms) DESC";
  return sql;
}

Result<std::unique_ptr<UsageLogReader>, std::string> open_usage_log(const fs::path& store) {
  const fs::path path = store / "usage.sqlite3";
  std::error_code ec;
  // A missing log is no error: the result is ok but holds a null pointer, which callers must check
  // before use.
  if (!fs::exists(fs::symlink_status(path, ec))) return std::unique_ptr<UsageLogReader>();
  auto db = usage::SqliteDb::open(path, usage::SqliteDb::Mode::kReadOnly);
  if (!db.ok()) return make_err(db.error().message);
  if (auto busy = db.value().set_busy_timeout_ms(kBusyTimeoutMs); !busy.ok()) return make_err(busy.error().message);
  return std::make_unique<UsageLogReader>(std::move(db).value());
}

Result<std::vector<std::pair<std::string, int64_t>>, std::string> UsageLogReader::recent_clients() {
  std::lock_guard lock(mutex_);
  auto statement = db_.prepare(recent_clients_sql());
  if (!statement.ok()) return make_err(statement.error().message);
  std::vector<std::pair<std::string, int64_t>> clients;
  for (;;) {
    auto row = statement.value().step();
    if (!row.ok()) return make_err(row.error().message);
    if (!row.value()) break;
    std::string name = statement.value().column_text(0);
    if (is_own_client_name(name)) continue;
    clients.emplace_back(std::move(name), statement.value().column_int(1));
  }
  return clients;
}

}  // namespace tq::client_config
