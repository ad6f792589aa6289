/*
 * Reduces the rows of tool_calls to the figures of a UsageSummary. UsageLog::summary holds the
 * handle's mutex throughout: it picks a query plan, fills a temporary table with the probe
 * sessions, counts those, then feeds the remaining rows of the window to Totals::add. Names turns
 * tool names and session ids into dense numbers that index the vectors in Totals. Once the scan is
 * over, tool_usage, error_counts, client_usage and recent_sessions sort those totals into the
 * lists of the result.
 */
#include "usage/usage_summary.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/time.h"
#include "base/version.h"
#include "usage/usage_log.h"

namespace tq::usage {
namespace {

// A quote inside a name would end its SQL literal early and change the query. The names are
// compile-time constants, so the check runs in the compiler and a bad name stops the build.
constexpr bool has_no_quote(std::string_view text) { return text.find('\'') == std::string_view::npos; }
constexpr bool probe_names_have_no_quote() {
  for (const char* name : kProbeClientNames)
    if (!has_no_quote(name)) return false;
  return has_no_quote(kDefaultMcpClientName);
}
static_assert(probe_names_have_no_quote(), "probe names are written into SQL between single quotes");

// The summary reads the counted rows (the window without the probe
// sessions) once and totals every figure in that one pass; SQLite would
// otherwise sort the window again for each grouping. When the window is a
// small share of the log the rows are found through the time index, and
// only the sessions seen in the window are judged as probes; otherwise one
// pass over the whole table beats a random row lookup per index entry.
const std::string kNotProbe = " AND session_id NOT IN (SELECT session_id FROM temp.probe_sessions)";
// The order here must match the enum Column below, whose values are the zero-based positions by
// which Totals::add reads a row. Add or move a column in both together.
constexpr const char* kCountedColumns =
    "SELECT ts_unix_ms, tool, latency_ms, client_name, client_version, session_id, empty, status, error_code";
enum Column { kTs, kTool, kLatency, kClientName, kClientVersion, kSession, kEmpty, kStatus, kErrorCode };

// Stored integers are signed; a negative one becomes 0 here, since a plain cast would turn -1 into
// the largest 64-bit count.
uint64_t as_count(int64_t value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }

// No value for a zero denominator, which the report shows as "n/a".
std::optional<double> ratio(uint64_t numerator, uint64_t denominator) {
  if (denominator == 0) return std::nullopt;
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

// The same query as probe_sessions_sql, limited to sessions with a row at or after ?1. The limit
// picks sessions, not rows: a chosen session is still judged on its whole history, so a lone ping
// in the window after an earlier recall has COUNT(*) = 2 and is not taken for a probe by the
// single-call rule.
const std::string& probe_sessions_in_window_sql() {
  static const std::string sql = [] {
    std::string whole = probe_sessions_sql();
    // Must match the text in probe_sessions_sql to the letter, trailing blank included. If it is
    // not found, replace gets npos as its position and throws std::out_of_range.
    const std::string from = "FROM tool_calls NOT INDEXED ";
    return whole.replace(whole.find(from), from.size(),
                         "FROM tool_calls WHERE session_id IN "
                         "(SELECT session_id FROM tool_calls WHERE ts_unix_ms >= ?1) ");
  }();
  return sql;
}

// The probe table of one summary, dropped on every way out.
class ProbeTable {
 public:
  explicit ProbeTable(SqliteDb& db) : db_(db) {}
  ~ProbeTable() { (void)db_.exec("DROP TABLE IF EXISTS temp.probe_sessions;"); }
  // The table lives in the connection's temp database, not in the log file. Its name is fixed, so
  // two summaries on one connection must not overlap; the caller's lock on mutex_ sees to that.
  Status<SqliteError> create(int64_t w, bool narrow) {
    static const std::string whole = "CREATE TEMP TABLE probe_sessions AS " + probe_sessions_sql();
    static const std::string in_window = "CREATE TEMP TABLE probe_sessions AS " + probe_sessions_in_window_sql();
    // Clears a table left behind if an earlier drop failed, since the destructor ignores that
    // error and CREATE would then fail on the existing name.
    TQ_TRY(db_.exec("DROP TABLE IF EXISTS temp.probe_sessions;"));
    TQ_ASSIGN_OR_RETURN(SqliteStatement stmt, db_.prepare(narrow ? in_window : whole));
    // Only the narrow query contains ?1; SQLite rejects a bind to a parameter that the statement
    // does not have.
    if (narrow) TQ_TRY(stmt.bind_int(1, w));
    return stmt.run();
  }

 private:
  // Borrowed from the UsageLog, and must outlive this object because the destructor still uses it.
  SqliteDb& db_;
};

// Whether the window holds under a quarter of the log's rows: the window
// is counted on the time index alone, the log's size estimated from its
// row ids.
Result<bool, SqliteError> window_is_narrow(SqliteDb& db, std::optional<uint64_t> since, int64_t w) {
  if (!since) return false;
  TQ_ASSIGN_OR_RETURN(const uint64_t in_window,
                      count_since(db, "SELECT COUNT(*) FROM tool_calls WHERE ts_unix_ms >= ?1", w));
  // Each alone is one step down the table's tree; together in one query
  // they would read the whole table.
  TQ_ASSIGN_OR_RETURN(const int64_t last, db.query_int("SELECT ifnull(MAX(rowid), 0) FROM tool_calls;"));
  TQ_ASSIGN_OR_RETURN(const int64_t first, db.query_int("SELECT ifnull(MIN(rowid), 0) FROM tool_calls;"));
  // Row ids 5001 to 6000 estimate 1000 rows: 249 in the window give 996 < 1000, narrow, while 250
  // give 1000, not narrow. Subtracting the first id keeps pruned old rows out of the estimate;
  // gaps in between still count. An empty table estimates 1 row and comes out narrow.
  return in_window * 4 < as_count(last - first + 1);
}

// Gives small numbers to texts met again and again (tools, sessions).
class Names {
 public:
  // Numbers run from 0 in order of first appearance, and a text's number is its index in texts_.
  // The candidate number is the current size, used only if the text is new. key_ is a member so
  // that its buffer is reused from row to row.
  uint32_t number(std::string_view text) {
    key_.assign(text);
    auto [it, added] = numbers_.try_emplace(key_, static_cast<uint32_t>(texts_.size()));
    if (added) texts_.push_back(key_);
    return it->second;
  }
  // The reference lasts until number() next adds a text, which may move the vector's strings.
  const std::string& text(uint32_t number) const { return texts_[number]; }
  size_t size() const { return texts_.size(); }

 private:
  std::string key_;
  std::unordered_map<std::string, uint32_t> numbers_;
  std::vector<std::string> texts_;
};

// The larger of a held text and a row's text, NULL counting as absent.
void keep_largest(std::optional<std::string>& held, const SqliteStatement& row, int column) {
  if (row.column_is_null(column)) return;
  const std::string_view text = row.column_view(column);
  if (!held || text > *held) held = std::string(text);
}

struct ToolTotals {
  uint64_t calls = 0, errors = 0, degraded = 0;
  // A double, because stored latencies can reach the signed 64-bit limit and two of those would
  // overflow an integer sum.
  double latency_sum = 0;
  // One entry per call, kept for the percentiles, so memory grows with the rows in the window.
  std::vector<int64_t> latencies;
  std::unordered_set<uint32_t> sessions;
};

struct SessionTotals {
  std::optional<std::string> client_name, client_version;
  int64_t first = 0, last = 0;
  uint64_t calls = 0, recalls = 0, remembers = 0, errors = 0;
  std::map<uint32_t, uint64_t> by_tool;  // tool number -> calls
};

using ClientKey = std::pair<std::optional<std::string>, std::optional<std::string>>;
// Keyed by the client columns of each row, not by the session: a session whose rows carry two
// different clients counts once under both.
struct ClientTotals {
  uint64_t calls = 0;
  std::unordered_set<uint32_t> sessions;
};

struct Totals {
  Names tools, sessions;
  // Indexed by the numbers that tools hands out, as per_session is by those of sessions; add keeps
  // each vector as long as its Names.
  std::vector<ToolTotals> per_tool;
  std::vector<SessionTotals> per_session;
  std::map<ClientKey, ClientTotals> per_client;
  std::map<std::pair<std::string, std::optional<std::string>>, uint64_t> errors;  // (tool, code)
  std::unordered_set<uint32_t> recall_sessions;
  uint64_t rows = 0, recalls = 0, recalls_answered = 0, recalls_empty = 0, remember_saves = 0, error_calls = 0;

  void add(const SqliteStatement& row) {
    const uint32_t tool = tools.number(row.column_view(kTool));
    // A number equal to the vector's size can only be a new one, because both grow by one
    // together.
    if (tool == per_tool.size()) per_tool.emplace_back();
    const uint32_t session = sessions.number(row.column_view(kSession));
    const int64_t ts = row.column_int(kTs);
    if (session == per_session.size()) {
      per_session.emplace_back();
      // Start from the row's own time: left at 0, first would stay 0 through the std::min below.
      per_session.back().first = per_session.back().last = ts;
    }
    // Points into tools, so no new tool may be numbered before the last use of tool_name in this
    // call.
    const std::string_view tool_name = tools.text(tool);
    const std::string_view status = row.column_view(kStatus);
    // Only "error" counts as failed. A degraded call is counted apart, and a degraded remember
    // still counts as a save.
    const bool failed = status == "error";
    const bool is_recall = tool_name == "recall";
    const bool saved = tool_name == "remember" && !failed;
    ++rows;

    ToolTotals& t = per_tool[tool];
    ++t.calls;
    t.errors += failed;
    t.degraded += status == "degraded";
    const int64_t latency = row.column_int(kLatency);
    t.latency_sum += static_cast<double>(latency);
    t.latencies.push_back(latency);
    t.sessions.insert(session);

    SessionTotals& s = per_session[session];
    keep_largest(s.client_name, row, kClientName);
    keep_largest(s.client_version, row, kClientVersion);
    s.first = std::min(s.first, ts);
    s.last = std::max(s.last, ts);
    ++s.calls;
    s.recalls += is_recall;
    s.remembers += saved;
    s.errors += failed;
    ++s.by_tool[tool];

    ClientTotals& c = per_client[{row.column_optional_text(kClientName), row.column_optional_text(kClientVersion)}];
    ++c.calls;
    c.sessions.insert(session);

    if (is_recall) {
      ++recalls;
      recall_sessions.insert(session);
      // An unset empty column leaves the recall out of the empty rate's denominator, though it
      // still counts among the recalls.
      if (!row.column_is_null(kEmpty)) {
        ++recalls_answered;
        recalls_empty += row.column_int(kEmpty) == 1;
      }
    }
    remember_saves += saved;
    if (failed) {
      ++error_calls;
      // A NULL code keeps a key of its own here; error_counts gives it the name "unknown".
      ++errors[{std::string(tool_name), row.column_optional_text(kErrorCode)}];
    }
  }
};

// Takes totals by non-const reference because it sorts each tool's latencies in place, as
// usage_latency_percentile requires.
std::vector<catalogue::ToolUsage> tool_usage(Totals& totals) {
  const uint64_t sessions = totals.sessions.size();
  std::vector<catalogue::ToolUsage> out;
  for (uint32_t i = 0; i < totals.per_tool.size(); ++i) {
    ToolTotals& t = totals.per_tool[i];
    std::sort(t.latencies.begin(), t.latencies.end());
    catalogue::ToolUsage u;
    u.tool = totals.tools.text(i);
    u.calls = t.calls;
    u.sessions = t.sessions.size();
    // Divides by all counted sessions, not just those that used the tool: 6 calls in a window of 4
    // sessions give 1.5 even if 2 sessions made them.
    u.calls_per_session = ratio(t.calls, sessions);
    u.errors = t.errors;
    u.degraded = t.degraded;
    // calls is at least 1, since an entry in per_tool is created only while adding a row.
    u.mean_latency_ms = t.latency_sum / static_cast<double>(t.calls);
    u.p50_latency_ms = usage_latency_percentile(t.latencies, 50);
    u.p95_latency_ms = usage_latency_percentile(t.latencies, 95);
    out.push_back(std::move(u));
  }
  std::sort(out.begin(), out.end(), [](const catalogue::ToolUsage& a, const catalogue::ToolUsage& b) {
    return a.calls != b.calls ? a.calls > b.calls : a.tool < b.tool;
  });
  return out;
}

std::vector<catalogue::ErrorCount> error_counts(const Totals& totals) {
  std::vector<catalogue::ErrorCount> out;
  // Points at the map's own keys to avoid copying them before the sort; totals is const here, so
  // they stay put.
  std::vector<std::pair<const std::pair<std::string, std::optional<std::string>>*, uint64_t>> ordered;
  for (const auto& [key, count] : totals.errors) ordered.emplace_back(&key, count);
  // The map already holds (tool, code) in order, NULL codes first; a stable
  // sort by count keeps that order among equal counts.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [key, count] : ordered) out.push_back({key->first, key->second.value_or("unknown"), count});
  return out;
}

std::vector<catalogue::ClientUsage> client_usage(const Totals& totals) {
  std::vector<catalogue::ClientUsage> out;
  for (const auto& [key, c] : totals.per_client) out.push_back({key.first, key.second, c.sessions.size(), c.calls});
  // The map's order is name then version, absent first.
  std::stable_sort(out.begin(), out.end(),
                   [](const catalogue::ClientUsage& a, const catalogue::ClientUsage& b) { return a.sessions > b.sessions; });
  return out;
}

std::vector<catalogue::SessionUsage> recent_sessions(const Totals& totals, uint64_t limit) {
  std::vector<uint32_t> order(totals.per_session.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Orders by last call, newest first, then by session id, so sessions that ended in the same
  // millisecond come out in a fixed order.
  auto newer = [&](uint32_t a, uint32_t b) {
    const int64_t la = totals.per_session[a].last, lb = totals.per_session[b].last;
    return la != lb ? la > lb : totals.sessions.text(a) < totals.sessions.text(b);
  };
  // Capped at the number of sessions, because partial_sort needs its middle iterator inside the
  // range: a limit of 10 with 3 sessions keeps 3. A limit of 0 gives an empty list.
  const size_t kept = static_cast<size_t>(std::min<uint64_t>(limit, order.size()));
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(), newer);
  std::vector<catalogue::SessionUsage> out;
  for (size_t i = 0; i < kept; ++i) {
    const SessionTotals& s = totals.per_session[order[i]];
    catalogue::SessionUsage u;
    u.session_id = totals.sessions.text(order[i]);
    u.client_name = s.client_name;
    u.client_version = s.client_version;
    u.first_call = base::format_rfc3339_ms(as_count(s.first));
    u.last_call = base::format_rfc3339_ms(as_count(s.last));
    u.calls = s.calls;
    u.recalls = s.recalls;
    u.remembers = s.remembers;
    u.errors = s.errors;
    // The map runs in order of tool number, that is of first appearance in the scan, so the sort
    // below sets the order shown.
    for (const auto& [tool, calls] : s.by_tool) u.by_tool.push_back({totals.tools.text(tool), calls});
    std::sort(u.by_tool.begin(), u.by_tool.end(), [](const catalogue::ToolCount& a, const catalogue::ToolCount& b) {
      return a.calls != b.calls ? a.calls > b.calls : a.tool < b.tool;
    });
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace

// Selects a session whose largest client name is a listed probe name, or is the default client
// name with a single call, to diagnostics or ping; with COUNT(*) = 1, MIN(tool) is that one tool.
// A session whose rows all lack a client name has a NULL maximum, which passes neither test, so it
// is counted as ordinary use.
const std::string& probe_sessions_sql() {
  static const std::string sql = [] {
    std::string names;
    for (const char* name : kProbeClientNames) {
      if (!names.empty()) names += ", ";
      names += "'" + std::string(name) + "'";
    }
    // One pass and a sort beat a lookup per row through the session index.
    return "SELECT session_id FROM tool_calls NOT INDEXED GROUP BY session_id HAVING MAX(client_name) IN (" + names +
           ") OR (MAX(client_name) = '" + std::string(kDefaultMcpClientName) +
           "' AND COUNT(*) = 1 AND MIN(tool) IN ('diagnostics', 'ping'))";
  }();
  return sql;
}

uint64_t usage_window_start(uint64_t now_unix_ms, uint64_t days) {
  const uint64_t span = days * 86'400'000ull;
  // Stops at 0 where the unsigned subtraction would wrap: at 1,000,000,000 ms, 7 days
  // (604,800,000) give 395,200,000, and 30 days give 0.
  return now_unix_ms > span ? now_unix_ms - span : 0;
}

// Nearest-rank percentile: the result is one of the values, never a blend of two. Of 4 values, 50
// percent gives rank 2 and 95 percent gives ceil(3.8) = 4. The values must be sorted in ascending
// order.
double usage_latency_percentile(const std::vector<int64_t>& sorted_values, double percent) {
  if (sorted_values.empty()) return 0.0;
  const double n = static_cast<double>(sorted_values.size());
  double rank = std::ceil(n * (percent / 100.0));
  // Rank counts from 1, so 0 percent would otherwise index before the first value; the cap below
  // does the same for percentages over 100.
  if (rank < 1.0) rank = 1.0;
  if (rank > n) rank = n;
  return static_cast<double>(sorted_values[static_cast<size_t>(rank) - 1]);
}

// The query must take the window start as ?1 and return its count in the first column. Having no
// row at all is reported as an error, not as 0.
Result<uint64_t, SqliteError> count_since(SqliteDb& db, const std::string& sql, int64_t window_start) {
  TQ_ASSIGN_OR_RETURN(SqliteStatement stmt, db.prepare(sql));
  TQ_TRY(stmt.bind_int(1, window_start));
  TQ_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return make_err(SqliteError{SQLITE_ERROR, "count: no row"});
  return as_count(stmt.column_int(0));
}

Result<catalogue::UsageSummary, SqliteError> UsageLog::summary(std::optional<uint64_t> since, uint64_t sessions) {
  // Probe sessions with a row in the window, each looked up by its session.
  static const std::string probes_sql =
      "SELECT COUNT(*) FROM temp.probe_sessions AS p WHERE EXISTS (SELECT 1 FROM tool_calls AS t"
      " WHERE t.session_id = p.session_id AND t.ts_unix_ms >= ?1)";
  static const std::string rows_whole =
      std::string(kCountedColumns) + " FROM tool_calls NOT INDEXED WHERE ts_unix_ms >= ?1" + kNotProbe;
  static const std::string rows_in_window =
      std::string(kCountedColumns) + " FROM tool_calls WHERE ts_unix_ms >= ?1" + kNotProbe;

  std::lock_guard lock(mutex_);
  // No since becomes 0, so the same queries serve both cases. A value past the signed limit is
  // clamped; a plain cast would make it negative and let in every row.
  const int64_t w = clamp_to_sql_integer(since.value_or(0));
  TQ_ASSIGN_OR_RETURN(const bool narrow, window_is_narrow(db_, since, w));
  // Declared after the lock, so it is destroyed first and the table is dropped while the mutex is
  // still held.
  ProbeTable probes(db_);
  TQ_TRY(probes.create(w, narrow));
  catalogue::UsageSummary out;
  // Needs the table that create has just filled.
  TQ_ASSIGN_OR_RETURN(out.internal_probes, count_since(db_, probes_sql, w));

  Totals totals;
  {
    // The statement is confined to this block and so is gone before probes drops its table, on an
    // early return too; SQLite refuses to drop a table that a running statement still reads.
    TQ_ASSIGN_OR_RETURN(SqliteStatement rows, db_.prepare(narrow ? rows_in_window : rows_whole));
    TQ_TRY(rows.bind_int(1, w));
    for (;;) {
      TQ_ASSIGN_OR_RETURN(bool row, rows.step());
      if (!row) break;
      totals.add(rows);
    }
  }

  if (since) out.window_start = base::format_rfc3339_ms(*since);
  out.total_calls = totals.rows;
  out.sessions = totals.sessions.size();
  out.sessions_with_recall = totals.recall_sessions.size();
  out.recall_session_share = ratio(out.sessions_with_recall, out.sessions);
  out.recall_calls = totals.recalls;
  out.recall_empty = totals.recalls_empty;
  // Of 4 recalls with 1 empty and 1 unset, the rate is 1/3, while recall_calls stays 4.
  out.recall_empty_rate = ratio(totals.recalls_empty, totals.recalls_answered);
  out.remember_saves = totals.remember_saves;
  out.remember_saves_per_session = ratio(out.remember_saves, out.sessions);
  out.error_calls = totals.error_calls;
  out.tools = tool_usage(totals);
  out.errors = error_counts(totals);
  out.clients = client_usage(totals);
  out.recent_sessions = recent_sessions(totals, sessions);
  return out;
}

}  // namespace tq::usage
