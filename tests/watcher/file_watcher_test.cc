// The file watcher on real folders with real inotify: what it reports for
// files made, changed, renamed and removed, folders that appear, leave or
// arrive, links that point elsewhere, a full watch table, lost events and
// a descriptor that stops working.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>

#include "common/temp_dir.h"
#include "platform/folder_notifier.h"
#include "watcher/file_watcher.h"
#include "watcher_test_util.h"

namespace tq::watcher {
namespace {

using testing::Notices;
using testing::write_file;

class FileWatcherTest : public ::testing::Test {
 protected:
  std::unique_ptr<FileWatcher> native(FileWatcherOptions options = {}) {
    auto made = make_native_watcher(notices_.handlers(), std::move(options));
    EXPECT_TRUE(made.ok());
    return made.ok() ? std::move(made).value() : nullptr;
  }

  tq::testing::TempDir dir_{"tq-watch"};
  fs::path root_ = dir_.path() / "root";
  fs::path outside_ = dir_.path() / "outside";
  Notices notices_;

  void SetUp() override {
    fs::create_directories(root_ / "sub");
    fs::create_directories(outside_);
  }
};

TEST_F(FileWatcherTest, ReportsCreateModifyRenameDelete) {
  auto w = native();
  ASSERT_TRUE(w->watch(root_, true).ok());
  EXPECT_EQ(w->mode(), FileWatcher::Mode::kNative);

  write_file(root_ / "sub" / "a.md", "one");
  EXPECT_TRUE(notices_.wait_for_path(root_ / "sub" / "a.md"));
  notices_.clear();
  {
    std::ofstream out(root_ / "sub" / "a.md", std::ios::app);
    out << " two";
  }
  EXPECT_TRUE(notices_.wait_for_path(root_ / "sub" / "a.md"));
  fs::rename(root_ / "sub" / "a.md", root_ / "b.md");
  EXPECT_TRUE(notices_.wait_for_path(root_ / "b.md"));
  EXPECT_TRUE(notices_.wait_for_path(root_ / "sub" / "a.md"));
  notices_.clear();
  fs::remove(root_ / "b.md");
  EXPECT_TRUE(notices_.wait_for_path(root_ / "b.md"));
}

TEST_F(FileWatcherTest, FoldersAreWatchedAsTheyAppearAndForgottenAsTheyLeave) {
  auto w = native();
  ASSERT_TRUE(w->watch(root_, true).ok());

  // A folder made in the tree is watched: a file written in it is reported.
  fs::create_directories(root_ / "new");
  EXPECT_TRUE(notices_.wait_for_path(root_ / "new"));
  write_file(root_ / "new" / "n.md", "x");
  EXPECT_TRUE(notices_.wait_for_path(root_ / "new" / "n.md"));

  // A folder moved out stops being watched at once; one moved in is
  // watched with what it holds.
  fs::rename(root_ / "sub", outside_ / "sub");
  EXPECT_TRUE(notices_.wait_for_path(root_ / "sub"));
  write_file(outside_ / "in" / "deep" / "k.md", "k");
  fs::rename(outside_ / "in", root_ / "in");
  EXPECT_TRUE(notices_.wait_for_path(root_ / "in"));
  notices_.clear();
  write_file(outside_ / "sub" / "gone.md", "after the move");
  write_file(root_ / "in" / "deep" / "k2.md", "k2");
  EXPECT_TRUE(notices_.wait_for_path(root_ / "in" / "deep" / "k2.md"));
  EXPECT_FALSE(notices_.saw_path_under(outside_));
  EXPECT_FALSE(notices_.saw_path(root_ / "sub" / "gone.md"));
}

// A file that goes is reported by its path; a watched folder that goes
// (below the root, or the root itself) asks for a rescan, since only a walk
// knows which files went with it. A folder that was never watched (hidden)
// going away is just a path.
TEST_F(FileWatcherTest, AWatchedFolderGoneAsksForARescan) {
  write_file(root_ / "f.md", "file");
  write_file(root_ / "sub" / "deep" / "d.md", "deep");
  write_file(root_ / ".hidden" / "h.md", "hidden");
  auto w = native();
  ASSERT_TRUE(w->watch(root_, true).ok());

  fs::remove(root_ / "f.md");
  ASSERT_TRUE(notices_.wait_for_path(root_ / "f.md"));
  fs::remove_all(root_ / ".hidden");
  ASSERT_TRUE(notices_.wait_for_path(root_ / ".hidden"));
  EXPECT_FALSE(notices_.saw_rescan());

  fs::remove_all(root_ / "sub");
  EXPECT_TRUE(notices_.wait_for_path(root_ / "sub"));
  EXPECT_TRUE(notices_.saw_rescan());

  notices_.clear();
  fs::rename(root_, outside_ / "moved-root");
  EXPECT_TRUE(notices_.wait_for_rescan());
  EXPECT_EQ(w->take_broken_roots(), std::vector<fs::path>{root_});
}

TEST_F(FileWatcherTest, LinksAreNeverFollowed) {
  // A loop back to the root and a link to a folder outside the tree.
  fs::create_directory_symlink(root_, root_ / "sub" / "loop");
  fs::create_directory_symlink(outside_, root_ / "out");
  auto w = native();
  ASSERT_TRUE(w->watch(root_, true).ok());
  write_file(outside_ / "x.md", "outside");
  write_file(root_ / "sentinel.md", "inside");
  EXPECT_TRUE(notices_.wait_for_path(root_ / "sentinel.md"));
  EXPECT_FALSE(notices_.saw_path_under(outside_));
  EXPECT_FALSE(notices_.saw_path(root_ / "out" / "x.md"));

  // A file replaced by a link is reported as a change of that name.
  write_file(root_ / "f.md", "plain");
  EXPECT_TRUE(notices_.wait_for_path(root_ / "f.md"));
  notices_.clear();
  fs::remove(root_ / "f.md");
  fs::create_symlink(outside_ / "x.md", root_ / "f.md");
  EXPECT_TRUE(notices_.wait_for_path(root_ / "f.md"));
}

TEST_F(FileWatcherTest, WatchLimitFailsTheRegistrationAndBreaksAGrowingTree) {
  // The add-watch call answers ENOSPC once `allowed` watches were added, as
  // a system at fs.inotify.max_user_watches does.
  auto allowed = std::make_shared<std::atomic<int>>(2);
  FileWatcherOptions options;
  options.add_watch = [allowed](int fd, const char* path, uint32_t mask) {
    if (allowed->fetch_sub(1) <= 0) {
      errno = ENOSPC;
      return -1;
    }
    return platform::FolderNotifier::system_add_watch(fd, path, mask);
  };
  fs::create_directories(root_ / "a" / "b");
  auto w = native(options);
  auto refused = w->watch(root_, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("limit of inotify watches"), std::string::npos) << refused.error();
  EXPECT_FALSE(w->unwatch(root_, true).ok()) << "a failed watch leaves no registration";

  // Enough for the tree as it is, then the limit is reached when a folder
  // appears: the tree is given back as broken with an error.
  allowed->store(4);
  ASSERT_TRUE(w->watch(root_, true).ok());
  allowed->store(0);
  fs::create_directories(root_ / "c");
  ASSERT_TRUE(notices_.wait_for_error());
  EXPECT_NE(notices_.errors().front().find("walked instead of watched"), std::string::npos);
  EXPECT_EQ(w->take_broken_roots(), std::vector<fs::path>{root_});
}

TEST_F(FileWatcherTest, ADeadDescriptorTurnsIntoPolling) {
  FileWatcherOptions options;
  options.poll_interval = std::chrono::hours(1);  // polled by hand below
  auto w = native(options);
  ASSERT_TRUE(w->watch(root_, true).ok());
  w->break_native_for_testing();
  ASSERT_TRUE(notices_.wait_for_error());
  EXPECT_NE(notices_.errors().front().find("native file watcher failed"), std::string::npos);
  EXPECT_EQ(w->mode(), FileWatcher::Mode::kPolling);

  write_file(root_ / "sub" / "p.md", "polled");
  w->poll_now_for_testing();
  EXPECT_TRUE(notices_.wait_for_path(root_ / "sub" / "p.md"));
}

TEST_F(FileWatcherTest, PollingComparesMetadata) {
  FileWatcherOptions options;
  options.poll_interval = std::chrono::hours(1);
  auto made = make_polling_watcher(notices_.handlers(), options);
  ASSERT_TRUE(made.ok());
  auto& w = *made;
  write_file(root_ / "sub" / "old.md", "old");
  ASSERT_TRUE(w->watch(root_, true).ok());
  write_file(root_ / "sub" / "new.md", "new");
  fs::remove(root_ / "sub" / "old.md");
  w->poll_now_for_testing();
  EXPECT_TRUE(notices_.wait_for_path(root_ / "sub" / "new.md"));
  EXPECT_TRUE(notices_.wait_for_path(root_ / "sub" / "old.md"));
  EXPECT_FALSE(notices_.saw_rescan()) << "files that come and go are paths";

  // A folder gone between two polls asks for a rescan.
  fs::remove_all(root_ / "sub");
  w->poll_now_for_testing();
  EXPECT_TRUE(notices_.wait_for_rescan());
  EXPECT_TRUE(notices_.saw_path(root_ / "sub"));
}

// More events than the kernel queues for one descriptor: the notifier
// reports the overflow as such.
TEST(FolderNotifierTest, AFloodOverflowsTheQueue) {
  tq::testing::TempDir dir("tq-flood");
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  int limit = 16384;
  limit_file >> limit;
  auto notifier = platform::FolderNotifier::open();
  ASSERT_TRUE(notifier.ok());
  auto folder = platform::UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(notifier->watch_folder(folder.get()).ok());
  // Each file gives at least a create and a close-after-write event.
  for (int i = 0; i < limit / 2 + 64; ++i) write_file(dir.path() / ("f" + std::to_string(i)), "x");
  bool overflowed = false;
  for (int rounds = 0; rounds < 64 && !overflowed; ++rounds) {
    auto events = notifier->wait(std::chrono::milliseconds(0));
    ASSERT_TRUE(events.ok());
    if (events->empty()) break;
    for (const auto& e : *events) overflowed = overflowed || e.change == platform::FolderChange::kOverflow;
  }
  EXPECT_TRUE(overflowed);
}

// The tree watcher answers lost events with a rescan notice: the loop then
// walks everything.
TEST_F(FileWatcherTest, LostEventsAskForARescan) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  int limit = 16384;
  limit_file >> limit;
  // The first notice blocks the watcher's thread, so the kernel queue
  // fills while it waits.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  std::atomic<bool> first{true};
  WatchHandlers handlers = notices_.handlers();
  auto record = handlers.on_event;
  handlers.on_event = [&, record](const ingest::WatchEvent& e) {
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    record(e);
  };
  auto made = make_native_watcher(handlers, {});
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE((*made)->watch(root_, true).ok());
  write_file(root_ / "first.md", "x");
  entered.get_future().wait();
  for (int i = 0; i < limit / 2 + 64; ++i) write_file(root_ / "sub" / ("f" + std::to_string(i)), "x");
  release.set_value();
  EXPECT_TRUE(notices_.wait_for_rescan());
}

}  // namespace
}  // namespace tq::watcher
