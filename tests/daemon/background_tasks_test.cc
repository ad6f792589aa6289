/*
 * Checks the log texts for store reopens and daily backups, then runs the daily backup task on a
 * small real store. The fixture builds that store in a temporary folder and opens it as shared;
 * run() starts the task on an io_context driven by its own thread. The tests follow the task
 * through captured log lines, polled with wait_until, and then look at the files it left. Teardown
 * stops the io_context before joining the thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/bench_store.h"
#include "common/temp_dir.h"
#include "daemon/background_tasks.h"
#include "daemon_test_util.h"
#include "engine/engine_test_util.h"
#include "records/daemon_state.h"

namespace tq::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Kind = engine::ReopenOutcome::Kind;

TEST(BackgroundTasks, ReopenMessages) {
  EXPECT_EQ(reopen_message(engine::ReopenOutcome{Kind::StillRefusesWrites, "No space left on device (os error 28)"}),
            "store still refuses saves: the data directory refuses writes (No space left on device (os error 28))");
  EXPECT_EQ(reopen_message(engine::ReopenOutcome{Kind::GaveUp, ""}),
            "store reopen gave up after repeated failures; restart TavelQuorn");
  EXPECT_EQ(reopen_message(engine::ReopenOutcome{Kind::Reopened, ""}),
            "store reopened after a write failure; saves accepted again");
  // These two outcomes give no message, so there is nothing to log for them.
  EXPECT_FALSE(reopen_message(engine::ReopenOutcome{Kind::NotPoisoned, ""}));
  EXPECT_FALSE(reopen_message(engine::ReopenOutcome{Kind::CompactionRunning, ""}));
  EXPECT_EQ(reopen_message(make_err(EngineError::config("bad"))),
            "store reopen after a write failure failed: " + EngineError::config("bad").to_string());
  EXPECT_EQ(daily_backup_outcome_text(engine::DailyBackupDone{"S1", 42, 0}), "daily backup S1 written (42 bytes new)");
  EXPECT_EQ(daily_backup_outcome_text(make_err(std::string("no room"))), "daily backup skipped: no room");
}

class DailyBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the variable cleared and HOME inside the temporary folder, the settings of whoever runs
    // the tests cannot decide where backups go.
    env_.set("TAVELQUORN_BACKUP_DIR", std::nullopt);
    env_.set("HOME", dir_.path().string());
    bench::LogStorePlan plan;
    plan.model = engine::testing::test_model_id();
    plan.width = engine::testing::kWidth;
    plan.count = 30;
    plan.key = [](uint64_t n) { return bench::sequence_key(n); };
    plan.memory = [](uint64_t n) {
      return bench::memory_body("memory " + std::to_string(n), {}, bench::ramp_vector(n, engine::testing::kWidth));
    };
    // The builder returns something only on failure. The store has to be complete before the next
    // line opens it.
    ASSERT_FALSE(bench::build_log_store(store_dir(), plan));
    shared_ = std::make_shared<engine::SharedStore>(engine::testing::open_or_die(store_dir()));
  }
  void TearDown() override {
    // Stopping comes first: the task may be waiting for its next round, and join() would wait with
    // it. A test that did not call run() has no thread to join.
    io_.stop();
    if (runner_.joinable()) runner_.join();
  }
  fs::path store_dir() const { return dir_ / "data"; }
  void run(DailyBackupSchedule schedule) {
    // The task is queued before the thread starts, because io_context::run() returns at once when
    // it has no work. Call this once per test: assigning over a running thread terminates the
    // program.
    asio::co_spawn(io_, daily_backup_task(store_dir(), shared_, pool_, schedule), asio::detached);
    runner_ = std::thread([this] { io_.run(); });
  }
  template <typename Done>
  bool wait_until(Done done) {
    // 3000 rounds of 10 ms give about 30 seconds; the caller has to assert the result.
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Declared first and so destroyed last, after the store and the pool that use the folder.
  tq::testing::TempDir dir_{"tq-daily"};
  testing::ScopedEnv env_;
  std::shared_ptr<engine::SharedStore> shared_;
  std::shared_ptr<asio::thread_pool> pool_ = std::make_shared<asio::thread_pool>(2);
  asio::io_context io_;
  std::thread runner_;
};

TEST_F(DailyBackup, WritesASnapshotWhenTheLastIsADayOld) {
  // Yesterday's backup (a day and a minute old) is due again.
  const fs::path backups = dir_ / "backups";
  fs::create_directories(backups);
  ASSERT_TRUE(records::write_last_backup(backups, records::LastBackup{base::now_unix_ms() - 86'460'000, "old", 1}).ok());
  // Capturing starts before the task, so its first line cannot be missed.
  testing::LogCapture capture;
  run({std::chrono::seconds(0), std::chrono::seconds(3600)});
  // A skipped backup logs this prefix too, so the wait ends on either outcome and the checks below
  // tell them apart.
  ASSERT_TRUE(wait_until([&] { return capture.contains("[tavelquorn-daemon] daily backup "); }));
  auto last = records::read_last_backup(backups);
  ASSERT_TRUE(last);
  EXPECT_NE(last->snapshot_id, "old");
  EXPECT_TRUE(capture.contains("[tavelquorn-daemon] daily backup " + last->snapshot_id + " written ("));
  EXPECT_TRUE(fs::exists(backups / "snapshots" / "manifest.json"));
  EXPECT_TRUE(fs::exists(backups / "backup.key"));
  EXPECT_TRUE(fs::exists(backups / "README.txt"));
}

TEST_F(DailyBackup, OffForAFolderInsideTheStore) {
  env_.set("TAVELQUORN_BACKUP_DIR", (store_dir() / "backups").string());
  testing::LogCapture capture;
  run({std::chrono::seconds(0), std::chrono::seconds(3600)});
  ASSERT_TRUE(wait_until([&] { return capture.contains("daily backup off: "); }));
  // Comparing all the captured lines also shows that nothing else was logged.
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"[tavelquorn-daemon] daily backup off: the backup folder " +
                                     (store_dir() / "backups").string() +
                                     " is inside the data directory; set TAVELQUORN_BACKUP_DIR to a folder outside it"});
  EXPECT_FALSE(fs::exists(store_dir() / "backups"));
}

}  // namespace
}  // namespace tq::daemon
