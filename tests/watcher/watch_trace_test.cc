// The watcher's trace lines, written only while TAVELQUORN_DIAGNOSTICS is
// on: every relevant notice and every error one by one, the notices it
// drops (the store folder's own files change on every save and recall)
// only as a count, and a line per pass.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "local_state/connector_registry.h"
#include "engine/shared_store.h"
#include "watcher/watcher_start.h"
#include "watcher_test_util.h"

namespace tq::watcher {
namespace {

using testing::write_file;

// Builds a notice by hand, so the first two tests can call the handlers directly on their own
// thread, with no file system watcher involved.
ingest::WatchEvent modified(const fs::path& path) {
  ingest::WatchEvent event;
  event.kind = ingest::WatchEvent::Kind::Modify;
  event.paths = {path};
  return event;
}

// Counts lines, not occurrences: each comparison adds 0 or 1, so a line that holds the text twice
// still counts once.
size_t lines_with(const std::vector<std::string>& lines, std::string_view text) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

// Gives the tests a store folder and one watched root side by side, so a path in the store folder
// lies outside the roots.
class WatchTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(store_dir_);
    fs::create_directories(root_);
    // The handlers get this same set through the shared pointer. Without the root in it, a.md
    // would also lie outside the watched roots and be dropped.
    watch_set_->roots.insert(root_);
  }

  // Must stay the first member: the two paths below are initialized from it, in declaration order.
  tq::testing::TempDir dir_{"tq-trace"};
  fs::path store_dir_ = dir_.path() / "store";
  fs::path root_ = dir_.path() / "notes";
  std::shared_ptr<WatchSet> watch_set_ = std::make_shared<WatchSet>();
};

// Follows the drop counter through its three ways out: a relevant notice, an error, and a full
// thousand. In the first two, the count line comes before the line of the notice or error that
// released it.
TEST_F(WatchTraceTest, DroppedNoticesAreCountedNotTracedOneByOne) {
  tq::testing::LogCapture capture;
  auto [sender, receiver] = make_watch_channel();
  WatchHandlers handlers =
      make_watch_handlers(sender, store_dir_ / "connectors.json", watch_set_, std::make_shared<WatchLog>(true));

  for (int i = 0; i < 5; ++i) handlers.on_event(modified(store_dir_ / "usage.sqlite3-wal"));
  // The streamed front() is evaluated only when the expectation fails, so it isn't called on an
  // empty list.
  EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
  EXPECT_EQ(receiver.try_receive().kind, Received::Kind::kTimeout) << "dropped notices send nothing";

  handlers.on_event(modified(root_ / "a.md"));
  // Taking the lines also empties the capture, so each later count covers only what was logged
  // since the previous take.
  std::vector<std::string> lines = capture.taken();
  // An ASSERT, because the checks below index both lines and must not run on a shorter list.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("dropped 5 notice(s) outside the watched roots (last: " +
                          (store_dir_ / "usage.sqlite3-wal").string() + ")"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("notify event kind=Modify"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("relevant=true"), std::string::npos) << lines[1];
  EXPECT_EQ(receiver.try_receive().message.paths, std::vector<fs::path>{root_ / "a.md"});

  // The registry file is relevant although it is in the store folder.
  handlers.on_event(modified(store_dir_ / "connectors.json"));
  handlers.on_error("queue overflow");
  lines = capture.taken();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("relevant=true"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("connector watch trace: notify error error=queue overflow"), std::string::npos);

  // A long run of dropped notices still shows now and then.
  for (int i = 0; i < 2500; ++i) handlers.on_event(modified(store_dir_ / ("segment-" + std::to_string(i))));
  // 2500 drops write a line at the 1000th and the 2000th, each reporting 1000, and leave 500
  // pending.
  lines = capture.taken();
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines_with(lines, "dropped 1000 notice(s)"), 2u);
  // The error releases the pending 500, which shows that the counter starts again after every
  // reported thousand.
  handlers.on_error("gone");
  lines = capture.taken();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("dropped 500 notice(s)"), std::string::npos) << lines[0];
}

// Tracing affects only the log. The channel still gets the relevant notice and then the error, in
// that order, while the dropped notice isn't sent in either mode.
TEST_F(WatchTraceTest, WithoutTracingNothingIsWrittenButEverythingIsSent) {
  tq::testing::LogCapture capture;
  auto [sender, receiver] = make_watch_channel();
  WatchHandlers handlers =
      make_watch_handlers(sender, store_dir_ / "connectors.json", watch_set_, std::make_shared<WatchLog>(false));
  handlers.on_event(modified(store_dir_ / "usage.sqlite3-wal"));
  handlers.on_event(modified(root_ / "a.md"));
  handlers.on_error("queue overflow");
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(receiver.try_receive().message.paths, std::vector<fs::path>{root_ / "a.md"});
  EXPECT_EQ(receiver.try_receive().message.error, "queue overflow");
  // Nothing is left after two messages, so the store folder's notice never entered the channel.
  EXPECT_EQ(receiver.try_receive().kind, Received::Kind::kTimeout);
}

// The running watcher: with diagnostics on, a pass line per pass and the
// store folder's churn as counts; with them off, no trace line at all.
TEST_F(WatchTraceTest, TheRunningWatcherTracesOnlyWithDiagnostics) {
  // Each round has its own folder, store, capture and watcher, so no lines or files carry over
  // from the traced round to the untraced one.
  for (const bool diagnostics : {true, false}) {
    SCOPED_TRACE(diagnostics ? "diagnostics on" : "diagnostics off");
    tq::testing::TempDir dir{"tq-trace-run"};
    const fs::path store_dir = dir.path() / "store";
    const fs::path root = dir.path() / "notes";
    fs::create_directories(root);
    auto store = std::make_shared<engine::SharedStore>(
        engine::testing::open_or_die(store_dir, std::make_shared<testing::HashEmbedder>()));
    daemon::ConnectorEntry entry;
    entry.connector_id = "notes";
    entry.root = root.string();
    // The registry is saved before the start, so the watcher finds the connector without depending
    // on a notice for it.
    ASSERT_TRUE(daemon::save_connector_registry({entry}, store_dir, store::FileSystem::real()).ok());
    // Holds the store only for one check; the guard is released on return, which lets the
    // watcher's passes take the store between polls.
    auto stored = [&](const std::string& uri) {
      engine::StoreReadGuard held = store->blocking_lock();
      auto uris = held->sources().uris("notes");
      return uris.ok() && uris->contains(uri);
    };
    // Waits at most about 1500 x 20 ms = 30 s plus the time the checks take, then checks one last
    // time.
    auto eventually = [](const std::function<bool()>& done) {
      for (int i = 0; i < 1500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return done();
    };

    tq::testing::LogCapture capture;
    // The variable is set only around the start call and removed right after it, so the choice has
    // to be made during the start and can't leak into other tests.
    if (diagnostics) {
      ::setenv("TAVELQUORN_DIAGNOSTICS", "1", 1);
    } else {
      ::unsetenv("TAVELQUORN_DIAGNOSTICS");
    }
    auto status = std::make_shared<ConnectorStatusTable>();
    auto watch = start_connector_watch(
        WatchStartOptions{store, store_dir, status, {}, {}, true, std::make_shared<WatcherHealthRecord>(), {}});
    ::unsetenv("TAVELQUORN_DIAGNOSTICS");
    ASSERT_TRUE(watch->running());
    write_file(root / "first.md", "the first note");
    ASSERT_TRUE(eventually([&] { return stored("first.md"); }));
    // Churn in the store folder, then one more note: its notice comes after
    // the churn's, so once it is stored the churn has been handled.
    for (int i = 0; i < 20; ++i) write_file(store_dir / "usage.sqlite3-wal", "row " + std::to_string(i));
    write_file(root / "second.md", "the second note");
    ASSERT_TRUE(eventually([&] { return stored("second.md"); }));
    // Stops the watcher before the lines are read, so that they are compared after its work has
    // ended.
    watch->stop(std::chrono::seconds(10));

    const std::vector<std::string> lines = capture.lines();
    EXPECT_EQ(lines_with(lines, "relevant=false"), 0u) << "no dropped notice is traced by itself";
    if (diagnostics) {
      // Two at least, because second.md is written only after first.md is stored, so one pass
      // can't cover both. Further passes are allowed.
      EXPECT_GE(lines_with(lines, "connector watch trace: pass complete trigger="), 2u);
      // The number of drops isn't checked, since the system may merge the twenty writes into fewer
      // notices.
      EXPECT_GE(lines_with(lines, "notice(s) outside the watched roots (last: " + store_dir.string()), 1u);
      EXPECT_GE(lines_with(lines, "second.md"), 1u);
    } else {
      EXPECT_EQ(lines_with(lines, "connector watch trace:"), 0u);
    }
  }
}

}  // namespace
}  // namespace tq::watcher
