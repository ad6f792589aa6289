// The settings of the background passes and the daemon's compaction
// settings.
#include <gtest/gtest.h>

#include "base/log.h"
#include "store/background_settings.h"
#include "store/compaction_settings.h"
#include "store_test_util.h"

namespace tq::store {
namespace {

using V = std::optional<std::string>;
using std::chrono::seconds;

// Collects log lines while it is alive. The sink holds a pointer to this object, so the destructor
// has to replace the sink before `lines` goes away; otherwise a later log call would write into a
// dead object. Each line is copied into a string, since the view may not outlive the call.
class LogCapture {
 public:
  LogCapture() {
    base::set_log_sink_for_testing([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() { base::set_log_sink_for_testing({}); }
  std::vector<std::string> lines;
};

// The value is compared as it stands, with no trimming and no other words for yes: "1 " and "01"
// both leave inline compaction off. The pacing values in the next test are read more loosely.
TEST(BackgroundSettingsTest, InlineCompactionOnlyForExactlyOne) {
  EXPECT_TRUE(compaction_inline_enabled_from("1"));
  for (const char* v : {"yes", "on", "true", "1 ", " 1", "01", ""}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(compaction_inline_enabled_from(std::string(v)));
  }
  EXPECT_FALSE(compaction_inline_enabled_from(std::nullopt));
}

// Each value may have spaces around it and a leading plus sign. A budget of 0 means no budget at
// all and becomes an empty optional, while 0 files stays the number 0. A bad value falls back to
// its default: 20 s, 8 files, 20 s. In these cases only a bad budget is logged; a bad file count
// or interval is passed over silently. The 21-digit number is too large for 64 bits and counts as
// bad.
TEST(BackgroundSettingsTest, ReindexPacingFromValues) {
  struct Case {
    const char* name;
    V budget, files, interval;
    std::optional<seconds> expected_budget;
    uint64_t expected_files;
    seconds expected_interval;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"defaults", {}, {}, {}, seconds(20), 8, seconds(20), {}},
      {"trimmed budget", " 45 ", {}, {}, seconds(45), 8, seconds(20), {}},
      {"plus sign", "+45", {}, {}, seconds(45), 8, seconds(20), {}},
      {"no budget", "0", "0", {}, std::nullopt, 0, seconds(20), {}},
      {"negative budget",
       "-5",
       {},
       {},
       seconds(20),
       8,
       seconds(20),
       {"[tavelquorn] TAVELQUORN_PASS_BUDGET_SECS=\"-5\" is not a whole number of seconds; using 20 s"}},
      {"fractional budget",
       "4.5",
       {},
       {},
       seconds(20),
       8,
       seconds(20),
       {"[tavelquorn] TAVELQUORN_PASS_BUDGET_SECS=\"4.5\" is not a whole number of seconds; using 20 s"}},
      {"quotes escaped",
       "a\"b\t",
       {},
       {},
       seconds(20),
       8,
       seconds(20),
       {"[tavelquorn] TAVELQUORN_PASS_BUDGET_SECS=\"a\\\"b\\t\" is not a whole number of seconds; using 20 s"}},
      {"bad interval is silent", {}, {}, "abc", seconds(20), 8, seconds(20), {}},
      {"21 digits", {}, "123456789012345678901", "123456789012345678901", seconds(20), 8, seconds(20), {}},
      {"interval", {}, "3", "+7", seconds(20), 3, seconds(7), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case starts with no lines, so the comparison at the end also proves
    // that nothing was logged where nothing is expected.
    LogCapture log;
    ReindexPacing p = reindex_pacing_from(c.budget, c.files, c.interval);
    EXPECT_EQ(p.pass_budget, c.expected_budget);
    EXPECT_EQ(p.files_per_pass, c.expected_files);
    EXPECT_EQ(p.reindex_interval, c.expected_interval);
    // The two waits are the same in every case, as none of the three values affects them.
    EXPECT_EQ(p.short_wait, seconds(1));
    EXPECT_EQ(p.long_wait, seconds(30));
    EXPECT_EQ(log.lines, c.log);
  }
}

// Comparing shared pointers compares the object they point to, so a new handle that also held 7
// would fail.
TEST(BackgroundSettingsTest, SettingsCarryTheCallersHandle) {
  auto handle = std::make_shared<int>(7);
  auto settings = reindex_pass_settings(ReindexPacing{}, handle);
  EXPECT_EQ(settings.handle, handle);
}

// The number is the count of targets. An empty target list stays "targeted:0" and must not turn
// into a full pass.
TEST(BackgroundSettingsTest, WatchPassScopeText) {
  EXPECT_EQ(describe_watch_pass(WatchPassScope::full()), "full");
  EXPECT_EQ(describe_watch_pass(WatchPassScope::targeted({"a", "b", "c"})), "targeted:3");
  EXPECT_EQ(describe_watch_pass(WatchPassScope::targeted({})), "targeted:0");
}

// The value is in MiB and the result in bytes; unset or unreadable gives 256 MiB, which is
// 268435456. Multiplying by 2^20 can overflow: 17592186044415 is 2^44 - 1 and still fits, while
// one more would reach 2^64 and is held at UINT64_MAX. A number too long for 64 bits counts as
// unreadable and gives the default, not the maximum. An explicit 0 is kept.
TEST(CompactionSettingsTest, RelocationCapInMebibytes) {
  struct Case {
    V value;
    uint64_t bytes;
  };
  const Case cases[] = {
      {std::nullopt, 268435456},     {"64", 64ull << 20},          {" +1 ", 1ull << 20},
      {"0", 0},                      {"-1", 268435456},            {"1.5", 268435456},
      {"17592186044415", 17592186044415ull << 20},                 {"17592186044416", UINT64_MAX},
      {"99999999999999999999999", 268435456},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(max_relocated_bytes_from(c.value), c.bytes);
  }
}

// The result is in milliseconds. Values from 1 to 720 hours are accepted; anything outside falls
// back to 24 hours and is not moved to the nearest limit, so 721 gives 24 and not 720.
TEST(CompactionSettingsTest, ConnectorRetentionInHours) {
  const uint64_t hour = 3600000;
  EXPECT_EQ(connector_retention_hours_from(std::nullopt), 24 * hour);
  EXPECT_EQ(connector_retention_hours_from("1"), hour);
  EXPECT_EQ(connector_retention_hours_from(" +720 "), 720 * hour);
  EXPECT_EQ(connector_retention_hours_from("0"), 24 * hour);
  EXPECT_EQ(connector_retention_hours_from("721"), 24 * hour);
  EXPECT_EQ(connector_retention_hours_from("two"), 24 * hour);
}

TEST(CompactionSettingsTest, PurgeSelectionStampQuietsSelectiveModeForADay) {
  testing::TempDir dir;
  const uint64_t now = 1800000000000ull;
  // This runs before the loop writes any stamp, so it shows that a missing file leaves selective
  // mode on.
  EXPECT_EQ(compaction_settings(dir.path(), now, max_relocated_bytes_from(std::nullopt), store::FileSystem::real()).selective, 1);
  struct Case {
    std::string stamp;
    uint8_t selective;
  };
  // The stamp is a time in milliseconds, and a day is 86400000 of them. An age of 86399999 still
  // turns selective mode off, while exactly one day no longer does. A stamp 1 ms in the future is
  // ignored, as is text that isn't a whole number; the spaces, plus sign and newline around a good
  // number do no harm.
  const Case cases[] = {
      {std::to_string(now - 1000), 0},
      {" +" + std::to_string(now - 86399999) + "\n", 0},
      {std::to_string(now - 86400000), 1},
      {std::to_string(now + 1), 1},
      {"", 1},
      {"-5", 1},
      {"12ab", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    testing::write_bytes(dir.path() / kPurgeSelectionStampName, std::vector<uint8_t>(c.stamp.begin(), c.stamp.end()));
    CompactionSettings s = compaction_settings(dir.path(), now, max_relocated_bytes_from(std::nullopt), store::FileSystem::real());
    EXPECT_EQ(s.selective, c.selective);
    // The remaining settings must be the same whatever the stamp says; the small segment size is 4
    // MiB.
    EXPECT_EQ(s.small_segment_bytes, 4194304u);
    EXPECT_EQ(s.min_small_segments, 8u);
    EXPECT_EQ(s.live_target_percent, 70);
    EXPECT_EQ(s.misplaced_percent, 30);
  }
}

}  // namespace
}  // namespace tq::store
