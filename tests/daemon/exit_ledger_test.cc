#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/time.h"
#include "common/temp_dir.h"
#include "daemon/exit_ledger.h"
#include "daemon_test_util.h"
#include "models/model_isolation.h"
#include "local_state/run_state_file.h"
#include "records/run_state.h"

namespace tq::daemon {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kDay = 86'400'000;

TEST(ExitSnapshot, RecentWindowAndRules) {
  const uint64_t now = 1'700'000'000'000;
  records::RunState state;
  state.abnormal_by_version = {{"2.1.2", 3}, {"2.0.0", 4}};
  // Exactly 7 days old counts; a millisecond older does not; a time after
  // now (a clock set back) counts too.
  state.abnormal_times_by_version["2.1.2"] = {now - 7 * kDay - 1, now - 7 * kDay, now + 5};
  records::ExitSnapshot s = records::exit_snapshot(state, "2.1.2", now);
  EXPECT_EQ(s.abnormal_exits_total, 7u);
  EXPECT_EQ(s.abnormal_exits_this_version, 3u);
  EXPECT_EQ(s.abnormal_exits_this_version_recent, 2u);
  EXPECT_EQ(s.isolation_rule, "two_abnormal_exits_within_7_days");

  state.panics_by_version["2.1.2"] = 1;
  EXPECT_EQ(records::exit_snapshot(state, "2.1.2", now).isolation_rule, "panic_this_version");
  EXPECT_FALSE(records::exit_snapshot(state, "9.9.9", now).isolation_rule);
  EXPECT_FALSE(records::exit_snapshot(records::RunState{}, "2.1.2", now).isolation_rule);
}

TEST(ExitSnapshot, KeepsThe32NewestTimesAndCountsOn) {
  records::RunState state;
  for (uint64_t t = 1; t <= 33; ++t) records::count_abnormal_exit(state, "v", t);
  EXPECT_EQ(state.abnormal_by_version["v"], 33u);
  ASSERT_EQ(state.abnormal_times_by_version["v"].size(), 32u);
  EXPECT_EQ(state.abnormal_times_by_version["v"].front(), 2u);
  EXPECT_EQ(state.last_abnormal_unix_ms, 33u);

  records::RunState unnamed;
  unnamed.running = true;
  records::begin_run(unnamed, "2.1.2", 5);
  EXPECT_EQ(unnamed.abnormal_by_version["unknown"], 1u);
  EXPECT_TRUE(unnamed.running);
  EXPECT_EQ(unnamed.version, "2.1.2");
}

class ExitLedger : public ::testing::Test {
 protected:
  void SetUp() override { reset_exit_ledger_for_testing(); }
  void TearDown() override { reset_exit_ledger_for_testing(); }
  records::RunState on_disk() const { return read_run_state(dir_.path(), store::FileSystem::real()); }
  // A start that completes and is then killed: nothing marks its end.
  records::ExitSnapshot start() {
    ledger_record_event(dir_.path(), "2.1.2");
    return ledger_open_at_start(dir_.path(), "2.1.2");
  }

  tq::testing::TempDir dir_{"tq-ledger"};
};

TEST_F(ExitLedger, FirstStartThenCleanExit) {
  const records::ExitSnapshot first = start();
  records::RunState state = on_disk();
  EXPECT_TRUE(state.running);
  EXPECT_EQ(state.version, "2.1.2");
  EXPECT_TRUE(state.startup_version.empty());
  EXPECT_FALSE(state.last_abnormal_unix_ms);
  EXPECT_EQ(first.abnormal_exits_total, 0u);
  EXPECT_FALSE(first.isolation_rule);

  ledger_mark_clean_exit();
  EXPECT_FALSE(on_disk().running);
  EXPECT_EQ(start().abnormal_exits_total, 0u);
}

// The ledger may be the first to write into a new data folder, which holds
// the undo list's previews of forgotten text: others must not list it.
TEST_F(ExitLedger, FirstStartMakesAPrivateDataFolder) {
  const fs::path data_dir = dir_.path() / "new" / "data";
  const mode_t old_mask = ::umask(022);
  ledger_record_event(data_dir, "2.1.2");
  (void)ledger_open_at_start(data_dir, "2.1.2");
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat(data_dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_TRUE(read_run_state(data_dir, store::FileSystem::real()).running);
}

TEST_F(ExitLedger, RunsThatNeverEndedInOrderLeadToIsolation) {
  start();
  EXPECT_EQ(start().abnormal_exits_this_version_recent, 1u);
  // The third start's model decisions already see the second abnormal end,
  // before its start-up completes.
  ledger_record_event(dir_.path(), "2.1.2");
  EXPECT_EQ(models::isolation_rule(), "two_abnormal_exits_within_7_days");
  EXPECT_TRUE(models::model_isolation_wanted());
  const records::ExitSnapshot third = ledger_open_at_start(dir_.path(), "2.1.2");
  EXPECT_EQ(third.abnormal_exits_this_version_recent, 2u);
  EXPECT_EQ(third.isolation_rule, "two_abnormal_exits_within_7_days");
  EXPECT_EQ(on_disk().abnormal_by_version.at("2.1.2"), 2u);
}

TEST_F(ExitLedger, StartUpMarker) {
  // A start-up that failed with an error leaves no marker and no count.
  ledger_record_event(dir_.path(), "2.1.2");
  EXPECT_EQ(on_disk().startup_version, "2.1.2");
  ledger_clear_startup_marker();
  EXPECT_TRUE(on_disk().startup_version.empty());
  EXPECT_TRUE(on_disk().abnormal_by_version.empty());

  // One that died on the way is counted under its version at the next
  // start, even though the run before it had ended in order.
  ledger_record_event(dir_.path(), "2.1.1");
  reset_exit_ledger_for_testing();
  ledger_record_event(dir_.path(), "2.1.2");
  EXPECT_EQ(on_disk().abnormal_by_version.at("2.1.1"), 1u);
  EXPECT_EQ(on_disk().startup_version, "2.1.2");
  // Completed start-ups do not clear again.
  ledger_open_at_start(dir_.path(), "2.1.2");
  ledger_clear_startup_marker();
  EXPECT_TRUE(on_disk().running);
}

TEST_F(ExitLedger, CleanExitKeepsCountsWrittenMeanwhile) {
  start();
  ledger_record_panic();
  records::RunState other = on_disk();
  other.panics_by_version["2.1.2"] = 4;
  other.abnormal_times_by_version["2.0.0"] = {7};
  other.abnormal_by_version["2.0.0"] = 1;
  write_run_state(dir_.path(), other, store::FileSystem::real());
  ledger_mark_clean_exit();
  const records::RunState state = on_disk();
  EXPECT_FALSE(state.running);
  EXPECT_EQ(state.panics_by_version.at("2.1.2"), 4u);
  EXPECT_EQ(state.abnormal_by_version.at("2.0.0"), 1u);
  EXPECT_EQ(state.abnormal_times_by_version.at("2.0.0"), std::vector<uint64_t>{7});
}

TEST_F(ExitLedger, FaultsAreCountedOutsideRecoverableScopes) {
  start();
  enter_thread_scope();
  ledger_record_panic();
  leave_thread_scope();
  leave_thread_scope();  // never below zero
  EXPECT_TRUE(on_disk().panics_by_version.empty());
  ledger_record_panic();
  EXPECT_EQ(on_disk().panics_by_version.at("2.1.2"), 1u);
  EXPECT_EQ(ledger_snapshot()->isolation_rule, "panic_this_version");
}

TEST_F(ExitLedger, UnreadableLedgerStartsAfresh) {
  testing::write_text(dir_ / "run_state.json", R"({"running": true, "running": false})");
  EXPECT_EQ(start().abnormal_exits_total, 0u);
  testing::write_text(dir_ / "run_state.json", R"({"running": true, "version": "", "note": 1})");
  reset_exit_ledger_for_testing();
  EXPECT_EQ(start().by_version, (std::map<std::string, uint64_t>{{"unknown", 1}}));
}

}  // namespace
}  // namespace tq::daemon
