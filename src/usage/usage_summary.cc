#include "usage/usage_summary.h"

#include <cmath>
#include <string_view>

#include "base/time.h"
#include "base/version.h"
#include "usage/usage_log.h"

namespace tq::usage {
namespace {

constexpr bool has_no_quote(std::string_view text) { return text.find('\'') == std::string_view::npos; }
static_assert(has_no_quote(kProbeClientNames[0]) && has_no_quote(kProbeClientNames[1]) &&
              has_no_quote(kProbeClientNames[2]) && has_no_quote(kDefaultMcpClientName),
              "probe names are written into SQL between single quotes");

// Rows in the window that do not belong to a probe session. ?1 is the
// window start.
const std::string kCounted =
    " FROM tool_calls WHERE ts_unix_ms >= ?1"
    " AND session_id NOT IN (SELECT session_id FROM temp.probe_sessions)";

std::string counted(std::string_view select, std::string_view extra_condition = {}) {
  std::string sql = "SELECT " + std::string(select) + kCounted;
  if (!extra_condition.empty()) sql += " AND " + std::string(extra_condition);
  return sql;
}

uint64_t as_count(int64_t value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }

std::optional<double> ratio(uint64_t numerator, uint64_t denominator) {
  if (denominator == 0) return std::nullopt;
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

// Holds the probe table for one summary and drops it on every way out.
class ProbeTable {
 public:
  explicit ProbeTable(SqliteDb& db) : db_(db) {}
  ~ProbeTable() { (void)db_.exec("DROP TABLE IF EXISTS temp.probe_sessions;"); }
  Status<SqliteError> create() {
    static const std::string batch = "DROP TABLE IF EXISTS temp.probe_sessions;"
                                     "CREATE TEMP TABLE probe_sessions AS " +
                                     probe_sessions_sql() + ";";
    return db_.exec(batch.c_str());
  }

 private:
  SqliteDb& db_;
};

Result<std::vector<tools::ToolUsage>, SqliteError> tool_figures(SqliteDb& db, int64_t w, uint64_t sessions) {
  static const std::string sql =
      counted("tool, COUNT(*), COUNT(DISTINCT session_id), SUM(status = 'error'), SUM(status = 'degraded'),"
              " AVG(latency_ms)") +
      " GROUP BY tool ORDER BY COUNT(*) DESC, tool ASC";
  TQ_ASSIGN_OR_RETURN(SqliteStatement stmt, db.prepare(sql));
  TQ_TRY(stmt.bind_int(1, w));
  std::vector<tools::ToolUsage> tools;
  for (;;) {
    TQ_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) break;
    tools::ToolUsage t;
    t.tool = stmt.column_text(0);
    t.calls = as_count(stmt.column_int(1));
    t.sessions = as_count(stmt.column_int(2));
    t.errors = as_count(stmt.column_int(3));
    t.degraded = as_count(stmt.column_int(4));
    t.mean_latency_ms = stmt.column_double(5);
    t.calls_per_session = ratio(t.calls, sessions);
    tools.push_back(std::move(t));
  }
  return tools;
}

// One ordered scan of the window gives every tool's latencies in turn.
Status<SqliteError> fill_percentiles(SqliteDb& db, int64_t w, std::vector<tools::ToolUsage>& tools) {
  static const std::string sql = counted("tool, latency_ms") + " ORDER BY tool ASC, latency_ms ASC";
  TQ_ASSIGN_OR_RETURN(SqliteStatement stmt, db.prepare(sql));
  TQ_TRY(stmt.bind_int(1, w));
  std::string current;
  std::vector<int64_t> values;
  auto finish = [&] {
    if (values.empty()) return;
    for (tools::ToolUsage& t : tools) {
      if (t.tool != current) continue;
      t.p50_latency_ms = usage_latency_percentile(values, 50);
      t.p95_latency_ms = usage_latency_percentile(values, 95);
    }
    values.clear();
  };
  for (;;) {
    TQ_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) break;
    std::string tool = stmt.column_text(0);
    if (tool != current) {
      finish();
      current = std::move(tool);
    }
    values.push_back(stmt.column_int(1));
  }
  finish();
  return {};
}

Result<std::vector<tools::ErrorCount>, SqliteError> error_counts(SqliteDb& db, int64_t w) {
  static const std::string sql = counted("tool, error_code, COUNT(*)", "status = 'error'") +
                                 " GROUP BY tool, error_code ORDER BY COUNT(*) DESC, tool ASC, error_code ASC";
  TQ_ASSIGN_OR_RETURN(SqliteStatement stmt, db.prepare(sql));
  TQ_TRY(stmt.bind_int(1, w));
  std::vector<tools::ErrorCount> errors;
  for (;;) {
    TQ_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) break;
    errors.push_back({stmt.column_text(0), stmt.column_optional_text(1).value_or("unknown"),
                      as_count(stmt.column_int(2))});
  }
  return errors;
}

Result<std::vector<tools::ClientUsage>, SqliteError> client_figures(SqliteDb& db, int64_t w) {
  static const std::string sql =
      counted("client_name, client_version, COUNT(DISTINCT session_id), COUNT(*)") +
      " GROUP BY client_name, client_version"
      " ORDER BY COUNT(DISTINCT session_id) DESC, client_name ASC, client_version ASC";
  TQ_ASSIGN_OR_RETURN(SqliteStatement stmt, db.prepare(sql));
  TQ_TRY(stmt.bind_int(1, w));
  std::vector<tools::ClientUsage> clients;
  for (;;) {
    TQ_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) break;
    clients.push_back({stmt.column_optional_text(0), stmt.column_optional_text(1), as_count(stmt.column_int(2)),
                       as_count(stmt.column_int(3))});
  }
  return clients;
}

Result<std::vector<tools::SessionUsage>, SqliteError> recent_sessions(SqliteDb& db, int64_t w, uint64_t limit) {
  static const std::string sessions_sql =
      counted("session_id, MAX(client_name), MAX(client_version), MIN(ts_unix_ms), MAX(ts_unix_ms), COUNT(*),"
              " SUM(tool = 'recall'), SUM(tool = 'remember' AND status <> 'error'), SUM(status = 'error')") +
      " GROUP BY session_id ORDER BY MAX(ts_unix_ms) DESC, session_id ASC LIMIT ?2";
  static const std::string by_tool_sql =
      counted("tool, COUNT(*)", "session_id = ?2") + " GROUP BY tool ORDER BY COUNT(*) DESC, tool ASC";

  std::vector<tools::SessionUsage> sessions;
  {
    TQ_ASSIGN_OR_RETURN(SqliteStatement stmt, db.prepare(sessions_sql));
    TQ_TRY(stmt.bind_int(1, w));
    TQ_TRY(stmt.bind_int(2, clamp_to_sql_integer(limit)));
    for (;;) {
      TQ_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      tools::SessionUsage s;
      s.session_id = stmt.column_text(0);
      s.client_name = stmt.column_optional_text(1);
      s.client_version = stmt.column_optional_text(2);
      s.first_call = base::format_rfc3339_ms(as_count(stmt.column_int(3)));
      s.last_call = base::format_rfc3339_ms(as_count(stmt.column_int(4)));
      s.calls = as_count(stmt.column_int(5));
      s.recalls = as_count(stmt.column_int(6));
      s.remembers = as_count(stmt.column_int(7));
      s.errors = as_count(stmt.column_int(8));
      sessions.push_back(std::move(s));
    }
  }
  if (sessions.empty()) return sessions;
  TQ_ASSIGN_OR_RETURN(SqliteStatement by_tool, db.prepare(by_tool_sql));
  for (tools::SessionUsage& s : sessions) {
    TQ_TRY(by_tool.bind_int(1, w));
    TQ_TRY(by_tool.bind_text(2, s.session_id));
    for (;;) {
      TQ_ASSIGN_OR_RETURN(bool row, by_tool.step());
      if (!row) break;
      s.by_tool.push_back({by_tool.column_text(0), as_count(by_tool.column_int(1))});
    }
    TQ_TRY(by_tool.reset());
  }
  return sessions;
}

}  // namespace

const std::string& probe_sessions_sql() {
  static const std::string sql = [] {
    std::string names;
    for (const char* name : kProbeClientNames) {
      if (!names.empty()) names += ", ";
      names += "'" + std::string(name) + "'";
    }
    return "SELECT session_id FROM tool_calls GROUP BY session_id HAVING MAX(client_name) IN (" + names +
           ") OR (MAX(client_name) = '" + std::string(kDefaultMcpClientName) +
           "' AND COUNT(*) = 1 AND MIN(tool) IN ('diagnostics', 'ping'))";
  }();
  return sql;
}

double usage_latency_percentile(const std::vector<int64_t>& sorted_values, double percent) {
  if (sorted_values.empty()) return 0.0;
  const double n = static_cast<double>(sorted_values.size());
  double rank = std::ceil(n * (percent / 100.0));
  if (rank < 1.0) rank = 1.0;
  if (rank > n) rank = n;
  return static_cast<double>(sorted_values[static_cast<size_t>(rank) - 1]);
}

Result<uint64_t, SqliteError> count_since(SqliteDb& db, const std::string& sql, int64_t window_start) {
  TQ_ASSIGN_OR_RETURN(SqliteStatement stmt, db.prepare(sql));
  TQ_TRY(stmt.bind_int(1, window_start));
  TQ_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return make_err(SqliteError{SQLITE_ERROR, "count: no row"});
  return as_count(stmt.column_int(0));
}

Result<tools::UsageSummary, SqliteError> UsageLog::summary(std::optional<uint64_t> since, uint64_t sessions) {
  static const std::string probes_sql =
      "SELECT COUNT(DISTINCT session_id) FROM tool_calls WHERE ts_unix_ms >= ?1"
      " AND session_id IN (SELECT session_id FROM temp.probe_sessions)";
  static const std::string total_sql = counted("COUNT(*)");
  static const std::string sessions_sql = counted("COUNT(DISTINCT session_id)");
  static const std::string recall_sessions_sql = counted("COUNT(DISTINCT session_id)", "tool = 'recall'");
  static const std::string recall_calls_sql = counted("COUNT(*)", "tool = 'recall'");
  static const std::string recall_answered_sql = counted("COUNT(*)", "tool = 'recall' AND empty IS NOT NULL");
  static const std::string recall_empty_sql = counted("COUNT(*)", "tool = 'recall' AND empty = 1");
  static const std::string remember_saves_sql = counted("COUNT(*)", "tool = 'remember' AND status <> 'error'");
  static const std::string error_calls_sql = counted("COUNT(*)", "status = 'error'");

  std::lock_guard lock(mutex_);
  const int64_t w = clamp_to_sql_integer(since.value_or(0));
  tools::UsageSummary out;
  ProbeTable probes(db_);
  TQ_TRY(probes.create());
  TQ_ASSIGN_OR_RETURN(out.internal_probes, count_since(db_, probes_sql, w));
  TQ_ASSIGN_OR_RETURN(out.total_calls, count_since(db_, total_sql, w));
  TQ_ASSIGN_OR_RETURN(out.sessions, count_since(db_, sessions_sql, w));
  TQ_ASSIGN_OR_RETURN(out.sessions_with_recall, count_since(db_, recall_sessions_sql, w));
  TQ_ASSIGN_OR_RETURN(out.recall_calls, count_since(db_, recall_calls_sql, w));
  TQ_ASSIGN_OR_RETURN(const uint64_t recall_answered, count_since(db_, recall_answered_sql, w));
  TQ_ASSIGN_OR_RETURN(out.recall_empty, count_since(db_, recall_empty_sql, w));
  TQ_ASSIGN_OR_RETURN(out.remember_saves, count_since(db_, remember_saves_sql, w));
  TQ_ASSIGN_OR_RETURN(out.error_calls, count_since(db_, error_calls_sql, w));
  TQ_ASSIGN_OR_RETURN(out.tools, tool_figures(db_, w, out.sessions));
  TQ_TRY(fill_percentiles(db_, w, out.tools));
  TQ_ASSIGN_OR_RETURN(out.errors, error_counts(db_, w));
  TQ_ASSIGN_OR_RETURN(out.clients, client_figures(db_, w));
  TQ_ASSIGN_OR_RETURN(out.recent_sessions, recent_sessions(db_, w, sessions));

  if (since) out.window_start = base::format_rfc3339_ms(*since);
  out.recall_session_share = ratio(out.sessions_with_recall, out.sessions);
  out.recall_empty_rate = ratio(out.recall_empty, recall_answered);
  out.remember_saves_per_session = ratio(out.remember_saves, out.sessions);
  return out;
}

}  // namespace tq::usage
