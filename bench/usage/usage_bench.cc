// The usage summary over a log of 1,000,000 tool calls over 90 days (about
// 25,000 sessions: MCP connections of minutes to hours), for the whole log and for the last 7 days, next
// to what the same file gives in the same run to the two things a user
// could do instead: one SQL query that computes only the headline counts
// in one aggregate scan, and a plain loop that reads every row of the
// window once and computes the whole record in memory (the floor for
// reading the rows). The log is built once under $TQ_BENCH_DIR (default:
// the current folder). Run by hand; not in CI.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "usage/usage_log.h"
#include "usage/usage_summary.h"

namespace {

namespace fs = std::filesystem;
using namespace tq;
using namespace tq::usage;

constexpr uint64_t kRows = 1'000'000;
// Session lengths are drawn evenly from 1 to this value, 40.5 calls on average, so 1,000,000 rows
// make about 24,700 sessions. Changing it changes the number of distinct sessions every benchmark
// has to group.
constexpr uint64_t kCallsPerSessionMax = 80;
constexpr uint64_t kDay = 86'400'000;
// A fixed instant in Unix milliseconds rather than the clock, because the log is kept between
// runs: the 7-day window has to cut the stored rows at the same place each time.
constexpr uint64_t kNow = 1'750'000'000'000;

// An empty variable counts as unset, so both give the current folder. The fixed subfolder matters
// because build_log deletes the whole directory it is given.
fs::path log_dir() {
  const char* env = std::getenv("TQ_BENCH_DIR");
  return (env && *env ? fs::path(env) : fs::path(".")) / "tq-bench-usage";
}

// Does not return, which is why callers go on to dereference results straight after the check.
void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Rows written in one transaction through a second connection: building
// the file is not what is measured.
void build_log(const fs::path& dir) {
  // The marker is created last, after the commit, so its presence means a complete log. A build
  // that was cut short leaves none, and the next run wipes the folder and starts again. A change
  // to the generated rows needs a new marker name, or the old log is reused.
  const fs::path marker = dir / "built-1m-v2";
  if (fs::exists(marker)) return;
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Has to come before the INSERT is prepared: nothing else here creates the tool_calls table.
  if (!UsageLog::migrate(dir, kNow).ok()) fail("migrate");
  auto db = SqliteDb::open(dir / kUsageLogFileName, SqliteDb::Mode::kReadWriteCreate);
  if (!db.ok() || !db->exec("BEGIN;").ok()) fail("open");
  auto insert = db->prepare(
      "INSERT INTO tool_calls (ts_unix_ms, tool, latency_ms, client_name, client_version, session_id, hit_count, "
      "empty, status, error_code, partition_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  if (!insert.ok()) fail(insert.error().message);
  // With a constant seed each build draws the same sequence. Adding, removing or reordering a draw
  // below shifts every later value.
  std::mt19937_64 random(9);
  // Repeats act as weights under a uniform draw: of 12 entries recall has 3 (25%) and remember 2
  // (about 17%), the others 1 each. The statuses work the same way, with 80% ok, 10% error and 10%
  // degraded.
  const char* tools[] = {"recall", "recall", "recall", "remember", "remember", "list_memories", "expand",
                         "forget", "ping", "diagnostics", "partition_list", "usage"};
  const char* clients[] = {"claude-code", "cursor", "zed", "codex", "tavelquorn-internal"};
  const char* statuses[] = {"ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "error", "degraded"};
  const char* codes[] = {"busy", "invalid_params", "store_busy"};
  uint64_t session = 0;
  uint64_t left_in_session = 0;
  uint64_t session_start = 0;
  for (uint64_t i = 0; i < kRows; ++i) {
    // Starts a new session once the previous one has used up its calls. The start is drawn
    // independently each time, so session numbers do not follow time order.
    if (left_in_session == 0) {
      ++session;
      left_in_session = 1 + random() % kCallsPerSessionMax;
      session_start = kNow - random() % (90 * kDay);
    }
    --left_in_session;
    const std::string status = statuses[random() % std::size(statuses)];
    // A quarter of the rows have no hit count, and then no empty flag either. The rest draw 0 to
    // 5, so one in eight of all rows is flagged empty.
    const std::optional<int64_t> hits =
        random() % 4 == 0 ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(random() % 6));
    SqliteStatement& s = *insert;
    // Each call falls at a random offset under four hours from the session start, so a session's
    // rows are not in time order. The cap keeps late sessions out of the future: a start one hour
    // before kNow with a three-hour offset is stored as kNow.
    const uint64_t ts = std::min(kNow, session_start + random() % (4 * 3'600'000));
    // The chain stops at the first failure. SQLite keeps bound values across a reset, so all
    // eleven parameters are bound again for each row, nulls included; the closing reset makes the
    // statement ready for the next row.
    bool ok = s.bind_int(1, static_cast<int64_t>(ts)).ok() &&
              s.bind_text(2, tools[random() % std::size(tools)]).ok() &&
              s.bind_int(3, static_cast<int64_t>(random() % 2000)).ok() &&
              s.bind_text(4, clients[session % std::size(clients)]).ok() &&
              s.bind_text(5, "1." + std::to_string(session % 4)).ok() &&
              s.bind_text(6, "session-" + std::to_string(session)).ok() && s.bind_optional_int(7, hits).ok() &&
              s.bind_optional_int(8, hits ? std::optional<int64_t>(*hits == 0) : std::nullopt).ok() &&
              s.bind_text(9, status).ok() &&
              s.bind_optional_text(10, status == "error" ? std::optional<std::string>(codes[random() % 3])
                                                         : std::nullopt)
                  .ok() &&
              s.bind_null(11).ok() && s.run().ok() && s.reset().ok();
    if (!ok) fail("insert");
  }
  if (!db->exec("COMMIT;").ok()) fail("commit");
  std::FILE* f = std::fopen(marker.c_str(), "w");
  // Failing to create the marker is not fatal: this run still has its log, and the next one builds
  // it again.
  if (f) std::fclose(f);
}

std::shared_ptr<UsageLog> bench_log() {
  // Built and opened on the first call, then shared by later callers in the process. Opening can
  // succeed and still yield no log, so both layers are checked before the double dereference.
  static std::shared_ptr<UsageLog> log = [] {
    build_log(log_dir());
    auto opened = UsageLog::open(log_dir());
    if (!opened.ok() || !opened->has_value()) fail("open the log");
    return **opened;
  }();
  return log;
}

// Zero means no lower bound; otherwise the argument is a number of days before kNow. For 7 that is
// 1,750,000,000,000 - 604,800,000 = 1,749,395,200,000.
std::optional<uint64_t> window_of(int64_t arg) {
  return arg == 0 ? std::nullopt : std::optional<uint64_t>(kNow - static_cast<uint64_t>(arg) * kDay);
}

void BM_UsageSummary(benchmark::State& state) {
  auto log = bench_log();
  const auto since = window_of(state.range(0));
  for (auto _ : state) {
    auto summary = log->summary(since, 10);
    if (!summary.ok()) state.SkipWithError(summary.error().message.c_str());
    benchmark::DoNotOptimize(summary);
  }
  state.SetLabel(since ? "last 7 days" : "whole log");
}

// The headline counts only, in one aggregate scan; no lists, no probes.
void BM_OneQueryCounts(benchmark::State& state) {
  // Called only so that the file exists, as the read-only connection below cannot create it.
  bench_log();
  auto db = SqliteDb::open(log_dir() / kUsageLogFileName, SqliteDb::Mode::kReadOnly);
  if (!db.ok()) fail("open");
  const auto since = window_of(state.range(0));
  for (auto _ : state) {
    // Prepared inside the loop, so compiling the SQL is part of the measured time. SQLite
    // comparisons yield 0 or 1, so each SUM counts matching rows; a recall with a null empty flag
    // yields null, which SUM skips.
    auto stmt = db->prepare(
        "SELECT COUNT(*), COUNT(DISTINCT session_id), SUM(tool = 'recall'), SUM(tool = 'recall' AND empty = 1),"
        " SUM(tool = 'remember' AND status <> 'error'), SUM(status = 'error') FROM tool_calls"
        " WHERE ts_unix_ms >= ?1");
    // Without a window the bound is 0, which every generated timestamp passes, so one statement
    // serves both cases.
    if (!stmt.ok() || !stmt->bind_int(1, static_cast<int64_t>(since.value_or(0))).ok()) fail("prepare");
    auto row = stmt->step();
    if (!row.ok() || !*row) fail("step");
    benchmark::DoNotOptimize(stmt->column_int(0));
  }
  state.SetLabel(since ? "last 7 days" : "whole log");
}

// Every row of the window read once, the whole record computed in memory.
void BM_PlainLoop(benchmark::State& state) {
  bench_log();
  auto db = SqliteDb::open(log_dir() / kUsageLogFileName, SqliteDb::Mode::kReadOnly);
  if (!db.ok()) fail("open");
  const auto since = window_of(state.range(0));
  for (auto _ : state) {
    struct ToolFigures {
      uint64_t calls = 0, errors = 0, degraded = 0;
      double latency_sum = 0;
      std::vector<int64_t> latencies;
      std::unordered_set<std::string> sessions;
    };
    struct SessionFigures {
      int64_t last = 0;
      uint64_t calls = 0;
      std::map<std::string, uint64_t> by_tool;
    };
    // These tables are declared inside the timed loop, so filling and freeing them is part of the
    // cost and no iteration sees the figures of the one before.
    std::unordered_map<std::string, ToolFigures> tools;
    std::unordered_map<std::string, SessionFigures> sessions;
    std::map<std::pair<std::string, std::string>, uint64_t> errors;
    std::map<std::pair<std::string, std::string>, std::unordered_set<std::string>> clients;
    uint64_t total = 0, recall_empty = 0, saves = 0;
    auto stmt = db->prepare(
        "SELECT tool, latency_ms, session_id, empty, status, error_code, client_name, client_version, ts_unix_ms"
        " FROM tool_calls WHERE ts_unix_ms >= ?1");
    if (!stmt.ok() || !stmt->bind_int(1, static_cast<int64_t>(since.value_or(0))).ok()) fail("prepare");
    for (;;) {
      auto row = stmt->step();
      if (!row.ok()) fail("step");
      if (!*row) break;
      const std::string tool = stmt->column_text(0);
      const std::string session = stmt->column_text(2);
      const std::string status = stmt->column_text(4);
      ToolFigures& t = tools[tool];
      ++t.calls;
      t.latencies.push_back(stmt->column_int(1));
      t.latency_sum += static_cast<double>(stmt->column_int(1));
      t.sessions.insert(session);
      if (status == "error") {
        ++t.errors;
        ++errors[{tool, stmt->column_optional_text(5).value_or("unknown")}];
      }
      if (status == "degraded") ++t.degraded;
      if (tool == "recall" && !stmt->column_is_null(3) && stmt->column_int(3) == 1) ++recall_empty;
      // A degraded remember still counts as a save, as in the single query's condition.
      if (tool == "remember" && status != "error") ++saves;
      SessionFigures& s = sessions[session];
      // Rows can arrive in any time order, so the latest call is kept as a running maximum.
      s.last = std::max(s.last, stmt->column_int(8));
      ++s.calls;
      ++s.by_tool[tool];
      // In the built log client and version both follow from the session number (session 7 takes
      // client index 2 and version 1.3), giving 20 pairs with each session under exactly one.
      clients[{stmt->column_text(6), stmt->column_text(7)}].insert(session);
      ++total;
    }
    for (auto& [name, t] : tools) {
      std::sort(t.latencies.begin(), t.latencies.end());
      benchmark::DoNotOptimize(usage_latency_percentile(t.latencies, 95));
    }
    std::vector<std::pair<int64_t, std::string>> recent;
    // The time is negated so that ascending order puts the newest session first: 300 and 100
    // become -300 and -100. Equal times fall back to the id.
    for (const auto& [id, s] : sessions) recent.emplace_back(-s.last, id);
    // Only the first ten places are put in order, which is cheaper than a full sort; the min keeps
    // the range valid when the window holds fewer sessions.
    std::partial_sort(recent.begin(), recent.begin() + std::min<size_t>(10, recent.size()), recent.end());
    benchmark::DoNotOptimize(total + recall_empty + saves + errors.size() + clients.size());
  }
  state.SetLabel(since ? "last 7 days" : "whole log");
}

// The argument goes to window_of. All three benchmarks take the same two values, so their rows
// compare directly, and the label text is right only for 0 and 7.
BENCHMARK(BM_UsageSummary)->Arg(0)->Arg(7)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OneQueryCounts)->Arg(0)->Arg(7)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainLoop)->Arg(0)->Arg(7)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
