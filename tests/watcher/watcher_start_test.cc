// The whole watcher on its own thread: the switch that turns it off, the
// health record's mode, a file written into a watched folder reaching the
// store, and a descriptor that dies while the watcher runs. These wait for
// the real thread (each wait is bounded; none measures time).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "common/temp_dir.h"
#include "local_state/connector_registry.h"
#include "engine/shared_store.h"
#include "watcher/watcher_health.h"
#include "watcher/watcher_start.h"
#include "watcher_test_util.h"

namespace tq::watcher {
namespace {

using testing::write_file;

// Checks every `every` until `done` holds, for at most `bound`. A check
// that reads the store takes it, so checks over large stores come seldom.
bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(30),
                std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

class WatcherStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TAVELQUORN_DISABLE_CONNECTOR_WATCH");
    fs::create_directories(store_dir_);
    fs::create_directories(root_);
    store_ = std::make_shared<engine::SharedStore>(
        engine::testing::open_or_die(store_dir_, std::make_shared<testing::HashEmbedder>()));
  }
  void TearDown() override {
    if (watch_) watch_->stop(std::chrono::seconds(10));
    ::unsetenv("TAVELQUORN_DISABLE_CONNECTOR_WATCH");
  }

  void start(bool native = true) {
    watch_ = start_connector_watch(WatchStartOptions{store_, store_dir_, status_, {}, {}, native, health_, {}});
  }
  void register_root() {
    daemon::ConnectorEntry e;
    e.connector_id = "notes";
    e.root = root_.string();
    ASSERT_TRUE(daemon::save_connector_registry({e}, store_dir_, store::FileSystem::real()).ok());
  }
  bool stored(const std::string& uri) {
    engine::StoreReadGuard held = store_->blocking_lock();
    auto uris = held->sources().uris("notes");
    return uris.ok() && uris->contains(uri);
  }

  tq::testing::TempDir dir_{"tq-start"};
  fs::path store_dir_ = dir_.path() / "store";
  fs::path root_ = dir_.path() / "notes";
  std::shared_ptr<engine::SharedStore> store_;
  std::shared_ptr<ConnectorStatusTable> status_ = std::make_shared<ConnectorStatusTable>();
  std::shared_ptr<WatcherHealthRecord> health_ = std::make_shared<WatcherHealthRecord>();
  std::unique_ptr<ConnectorWatch> watch_;
};

TEST_F(WatcherStartTest, AnEmptySwitchStillTurnsItOff) {
  ::setenv("TAVELQUORN_DISABLE_CONNECTOR_WATCH", "", 1);
  start();
  EXPECT_FALSE(watch_->running());
  ASSERT_NE(watch_->generations(), nullptr);
  watch_->generations()->bump("notes");
  EXPECT_EQ(watch_->generations()->current("notes"), 1u);
  EXPECT_FALSE(health_->snapshot().has_value());
}

TEST_F(WatcherStartTest, WrittenFilesReachTheStore) {
  write_file(root_ / "before.md", "there before the start");
  register_root();
  start();
  ASSERT_TRUE(watch_->running());
  EXPECT_EQ(health_->snapshot()->mode, "native");
  EXPECT_TRUE(eventually([&] { return stored("before.md"); }));

  write_file(root_ / "sub" / "after.md", "written while watched");
  EXPECT_TRUE(eventually([&] { return stored("sub/after.md"); }));
  write_file(root_ / "sub" / "later.md", "a second one in the new folder");
  EXPECT_TRUE(eventually([&] { return stored("sub/later.md"); }));

  // A connector registered while running is picked up through the
  // registry file's own notification.
  const fs::path second = dir_.path() / "second";
  write_file(second / "s.md", "second root");
  daemon::ConnectorEntry a, b;
  a.connector_id = "notes";
  a.root = root_.string();
  b.connector_id = "second";
  b.root = second.string();
  ASSERT_TRUE(daemon::save_connector_registry({a, b}, store_dir_, store::FileSystem::real()).ok());
  EXPECT_TRUE(eventually([&] {
    engine::StoreReadGuard held = store_->blocking_lock();
    auto uris = held->sources().uris("second");
    return uris.ok() && uris->contains("s.md");
  }));
  EXPECT_GT(health_->snapshot()->last_event_unix_ms, 0u);
}

// Ten thousand files in a hundred new folders at once: far more than a
// targeted pass takes, so the burst becomes full walks (resumed while the
// pass budget runs out) until every file is in.
TEST_F(WatcherStartTest, ABurstOfTenThousandFiles) {
  if (!::getenv("TQ_MANUAL_TESTS")) GTEST_SKIP() << "a long run: ctest -L manual";
  register_root();
  start();
  ASSERT_TRUE(eventually([&] { return health_->snapshot()->last_full_walk_unix_ms > 0; }));
  for (int i = 0; i < 10000; ++i)
    write_file(root_ / ("d" + std::to_string(i % 100)) / ("n" + std::to_string(i) + ".md"), "note " + std::to_string(i));
  EXPECT_TRUE(eventually(
      [&] {
        engine::StoreReadGuard held = store_->blocking_lock();
        auto uris = held->sources().uris("notes");
        return uris.ok() && uris->size() == 10000;
      },
      std::chrono::seconds(600), std::chrono::seconds(2)));
  EXPECT_GT(health_->snapshot()->last_event_unix_ms, 0u);
}

TEST_F(WatcherStartTest, PollingWhenNotificationsAreUnavailable) {
  start(/*native=*/false);
  ASSERT_TRUE(watch_->running());
  const auto health = health_->snapshot();
  EXPECT_EQ(health->mode, "polling");
  EXPECT_EQ(health->watch_errors, 1u);
}

TEST_F(WatcherStartTest, ADeadDescriptorShowsInHealthAndWalkingGoesOn) {
  register_root();
  start();
  ASSERT_TRUE(eventually([&] { return health_->snapshot()->last_full_walk_unix_ms > 0; }));
  watch_->file_watcher_for_testing()->break_native_for_testing();
  EXPECT_TRUE(eventually([&] { return health_->snapshot()->mode == "polling"; }));
  EXPECT_EQ(health_->snapshot()->watch_errors, 1u);
  // The error itself asks for a full walk, which finds this file.
  write_file(root_ / "found.md", "found by the walk");
  watch_->file_watcher_for_testing()->poll_now_for_testing();
  EXPECT_TRUE(eventually([&] { return stored("found.md"); }));
}

}  // namespace
}  // namespace tq::watcher
