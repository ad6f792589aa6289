// The usage summary: nearest-rank percentiles, the probe and window rules
// on small hand-made logs, and the whole record over random rows checked
// against figures that Python's own sqlite3 module reads and counts in
// plain loops.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/version.h"
#include "catalogue/record_json.h"
#include "usage/usage_summary.h"
#include "usage_test_support.h"

namespace tq::usage {
namespace {

using testing::call;

// These tests write tool-call rows into a usage log in a temporary folder and check the figures
// its summary gives back. SmallLog opens a new log before each test; add writes rows and summary
// reads them through the same log object. Small logs pin single rules on probes, window and
// errors, while the random test compares whole summaries with a separate Python count. Row times
// and windows are milliseconds since the Unix epoch, set relative to this fixed instant, so
// expected values do not depend on the clock.
constexpr uint64_t kSummaryNow = 1'750'000'000'000;

// Both ends are included: range(1, 20) holds 20 values, already in ascending order.
std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t v = from; v <= to; ++v) out.push_back(v);
  return out;
}

TEST(UsageSummary, NearestRankPercentiles) {
  // Nearest rank picks a value from the list and never interpolates: for {10, 20}, p50 has rank
  // ceil(0.5 * 2) = 1 and gives 10, p95 has rank ceil(1.9) = 2 and gives 20. An empty list gives
  // 0.
  struct Case {
    std::vector<int64_t> values;
    double p50, p95;
  } cases[] = {
      {{}, 0, 0}, {{10, 20}, 10, 20}, {{7}, 7, 7}, {range(1, 100), 50, 95}, {range(1, 20), 10, 19},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usage_latency_percentile(c.values, 50), c.p50);
    EXPECT_EQ(usage_latency_percentile(c.values, 95), c.p95);
  }
}

class SmallLog : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = UsageLog::migrate(dir_.path(), kSummaryNow);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with log_
    // still null.
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    log_ = *opened;
  }
  // ASSERT leaves only this helper: after a failed write the calling test runs on, already marked
  // as failed.
  void add(ToolCallRecord r) { ASSERT_TRUE(log_->record(r).ok()); }
  ToolCallRecord named(std::string session, std::string tool, uint64_t ts, std::optional<std::string> name) {
    ToolCallRecord r = call(std::move(session), std::move(tool), ts);
    r.client_name = std::move(name);
    return r;
  }
  catalogue::UsageSummary summary(std::optional<uint64_t> since, uint64_t sessions = 10) {
    auto s = log_->summary(since, sessions);
    // ASSERT cannot be used in a function that returns a value, so a failed read is noted here and
    // an empty summary returned.
    EXPECT_TRUE(s.ok()) << s.error().message;
    return s.ok() ? *s : catalogue::UsageSummary{};
  }

  // Declared before log_, so it is destroyed after it: the fixture lets go of the log before its
  // folder is removed.
  tq::testing::TempDir dir_;
  std::shared_ptr<UsageLog> log_;
};

TEST_F(SmallLog, EmptyLog) {
  const catalogue::UsageSummary s = summary(std::nullopt);
  // Absent optional figures, such as the window start and the rates, leave no key at all, while
  // zero counts and empty lists are written out. Comparing the text also fixes the order of the
  // keys.
  EXPECT_EQ(catalogue::to_json(s).dump(),
            R"({"total_calls":0,"sessions":0,"sessions_with_recall":0,"recall_calls":0,"recall_empty":0,)"
            R"("remember_saves":0,"error_calls":0,"tools":[],"errors":[],"clients":[],"recent_sessions":[],)"
            R"("internal_probes":0})");
}

TEST_F(SmallLog, ProbeSessionsAreCountedApart) {
  // A session under the library's default name is a probe only if it consists of a single ping or
  // diagnostics call. The tavelquorn names below are probes whatever they call.
  const std::string library_default = kDefaultMcpClientName;
  add(named("default-ping", "ping", kSummaryNow, library_default));                // probe
  add(named("default-two", "ping", kSummaryNow, library_default));                 // counted: two rows
  add(named("default-two", "ping", kSummaryNow + 1, library_default));
  add(named("default-recall", "recall", kSummaryNow, library_default));            // counted: not diagnostics/ping
  add(named("internal", "recall", kSummaryNow - 10'000, "tavelquorn-internal"));   // probe, before the window
  add(named("internal", "remember", kSummaryNow + 5, "tavelquorn-internal"));      // probe, inside the window
  add(named("preflight", "diagnostics", kSummaryNow, "tavelquorn_preflight"));     // probe
  const catalogue::UsageSummary s = summary(kSummaryNow);
  EXPECT_EQ(s.internal_probes, 3u);  // default-ping, internal (once), preflight
  // Two pings of default-two and the one recall of default-recall.
  EXPECT_EQ(s.total_calls, 3u);
  EXPECT_EQ(s.sessions, 2u);
  // The remember row inside the window belongs to a probe session, so it is no save.
  EXPECT_EQ(s.remember_saves, 0u);
  // Both counted sessions carry the same client name and no version, so they merge into one entry.
  ASSERT_EQ(s.clients.size(), 1u);
  EXPECT_EQ(s.clients[0].client_name, library_default);
  EXPECT_EQ(s.clients[0].sessions, 2u);
}

TEST_F(SmallLog, WindowRecallAndErrorRules) {
  ToolCallRecord before = call("s1", "recall", kSummaryNow - 1);
  ToolCallRecord at_start = call("s1", "recall", kSummaryNow);  // inside: ts equals since
  at_start.hit_count = 0;
  ToolCallRecord no_count = call("s1", "recall", kSummaryNow + 1);  // a recall without a hit count
  ToolCallRecord failed = call("s2", "remember", kSummaryNow + 2, "error");  // no error code
  ToolCallRecord saved = call("s2", "remember", kSummaryNow + 3);
  for (auto& r : {before, at_start, no_count, failed, saved}) add(r);

  const catalogue::UsageSummary s = summary(kSummaryNow);
  EXPECT_EQ(s.window_start, "2025-06-15T15:06:40Z");
  EXPECT_EQ(s.total_calls, 4u);
  EXPECT_EQ(s.recall_calls, 2u);
  EXPECT_EQ(s.recall_empty, 1u);
  // The recall without a hit count is in recall_calls but not in this denominator: the rate is 1 /
  // 1, not 1 / 2.
  EXPECT_EQ(s.recall_empty_rate, 1.0);  // one successful recall, and it was empty
  EXPECT_EQ(s.remember_saves, 1u);
  // One save over both sessions, including s1, which saved nothing; the failed remember is not a
  // save.
  EXPECT_EQ(s.remember_saves_per_session, 0.5);
  EXPECT_EQ(s.recall_session_share, 0.5);
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].error_code, "unknown");
  ASSERT_EQ(s.recent_sessions.size(), 2u);
  // Newest first: the calls of s2 come after those of s1.
  EXPECT_EQ(s.recent_sessions[0].session_id, "s2");
  EXPECT_EQ(s.recent_sessions[1].recalls, 2u);
  EXPECT_EQ(s.recent_sessions[0].remembers, 1u);

  // A limit of 0 empties the session list only; the totals still cover the whole window.
  const catalogue::UsageSummary none_listed = summary(kSummaryNow, 0);
  EXPECT_TRUE(none_listed.recent_sessions.empty());
  EXPECT_EQ(none_listed.total_calls, 4u);
  EXPECT_FALSE(summary(std::nullopt).window_start.has_value());
}

// Compares two JSON documents, numbers that are not integers within a
// relative 1e-12.
::testing::AssertionResult same_json(const nlohmann::json& a, const nlohmann::json& b, const std::string& at) {
  // One float is enough to compare by value, so 1 and 1.0 agree.
  if (a.is_number_float() || b.is_number_float()) {
    if (!a.is_number() || !b.is_number()) return ::testing::AssertionFailure() << at << ": " << a << " vs " << b;
    const double x = a.get<double>(), y = b.get<double>();
    // The bound is relative only above 1: for y = 5000 it is 5e-9, while for values up to 1 it
    // stays at 1e-12, so figures near zero do not need an exact match.
    if (std::fabs(x - y) > 1e-12 * std::max(1.0, std::fabs(y)))
      return ::testing::AssertionFailure() << at << ": " << x << " vs " << y;
    return ::testing::AssertionSuccess();
  }
  if (a.type() != b.type()) return ::testing::AssertionFailure() << at << ": " << a << " vs " << b;
  if (a.is_object()) {
    // With equal sizes, finding each key of a in b proves that the key sets are the same.
    if (a.size() != b.size()) return ::testing::AssertionFailure() << at << ": " << a.dump() << " vs " << b.dump();
    for (auto it = a.begin(); it != a.end(); ++it) {
      if (!b.contains(it.key())) return ::testing::AssertionFailure() << at << ": no " << it.key();
      auto inner = same_json(*it, b.at(it.key()), at + "." + it.key());
      if (!inner) return inner;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << at << ": " << a.dump() << " vs " << b.dump();
    for (size_t i = 0; i < a.size(); ++i) {
      auto inner = same_json(a[i], b[i], at + "[" + std::to_string(i) + "]");
      if (!inner) return inner;
    }
    return ::testing::AssertionSuccess();
  }
  if (a != b) return ::testing::AssertionFailure() << at << ": " << a << " vs " << b;
  return ::testing::AssertionSuccess();
}

TEST_F(SmallLog, RandomRowsAgreeWithAnIndependentCount) {
  // The fixed seed gives the same rows on every run, so a mismatch can be reproduced.
  std::mt19937_64 random(20);
  // Every entry is about equally likely, so a value listed twice is drawn twice as often: recall
  // is about 2 of 7 calls.
  auto pick = [&](auto const& choices) { return choices[random() % std::size(choices)]; };
  const std::optional<std::string> names[] = {std::nullopt, std::string(kDefaultMcpClientName), "claude-code",
                                              "cursor", "tavelquorn_liveness", "tavelquorn-internal", "zed"};
  const std::optional<std::string> versions[] = {std::nullopt, "1.0", "2.3.1"};
  const char* tools_used[] = {"recall", "recall", "remember", "ping", "diagnostics", "list_memories", "forget"};
  const char* statuses[] = {"ok", "ok", "ok", "error", "degraded"};
  const std::optional<std::string> codes[] = {std::nullopt, "busy", "invalid_params", "store_busy"};
  constexpr int kSessions = 80;
  std::vector<std::optional<std::string>> session_name(kSessions), session_version(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    // Name and version are drawn once per session, so all rows of a shared session agree on its
    // client.
    session_name[i] = pick(names);
    session_version[i] = pick(versions);
  }
  for (int i = 0; i < 4000; ++i) {
    // Short sessions too, so one-call default-name probes occur.
    const int session = i < 3000 ? static_cast<int>(random() % kSessions) : kSessions + i;
    ToolCallRecord r;
    r.session_id = "session-" + std::to_string(session);
    r.tool = pick(tools_used);
    // Times spread over the 30 days up to kSummaryNow. The ull keeps the product, 2,592,000,000,
    // from overflowing an int.
    r.ts_unix_ms = kSummaryNow - random() % (30ull * 86'400'000);
    r.latency_ms = random() % 5000;
    r.status = pick(statuses);
    if (r.status == "error") r.error_code = pick(codes);
    // About a third of the rows have no hit count, whatever the tool; the others get 0 to 3, so
    // empty recalls occur too.
    if (random() % 3 != 0) r.hit_count = random() % 4;
    if (session < kSessions) {
      r.client_name = session_name[session];
      r.client_version = session_version[session];
    } else {
      r.client_name = pick(names);
    }
    add(r);
  }
  const std::string db = testing::log_file(dir_.path()).string();
  // Windows wide and narrow (the summary reads them in different ways).
  for (auto [since, sessions] : {std::pair<std::optional<uint64_t>, uint64_t>{std::nullopt, 10},
                                 {kSummaryNow - 20ull * 86'400'000, 3}, {kSummaryNow - 7ull * 86'400'000, 50},
                                 {kSummaryNow - 86'400'000, 0}, {kSummaryNow + 1, 5}}) {
    // Going through text gives both sides the number types of the same parser, which matters
    // because same_json compares types strictly. The last window starts 1 ms after the latest
    // possible row and so checks an empty result.
    const nlohmann::json ours = nlohmann::json::parse(catalogue::to_json(summary(since, sessions)).dump());
    const tq::testing::ProgramRun reference = tq::testing::run_program(
        "/usr/bin/python3", {std::string(TQ_SOURCE_DIR) + "/tests/usage/data/summary_reference.py", db,
                             since ? std::to_string(*since) : "none", std::to_string(sessions),
                             kDefaultMcpClientName});
    ASSERT_TRUE(reference.success) << reference.err;
    EXPECT_TRUE(same_json(ours, nlohmann::json::parse(reference.out), "summary"))
        << "since " << (since ? std::to_string(*since) : "none");
  }
}

}  // namespace
}  // namespace tq::usage
