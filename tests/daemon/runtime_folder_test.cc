/*
 * Checks the private runtime folder that belongs to a store and the maintenance operations that
 * run through it. The fixture derives the folder from the store's canonical path, beneath a
 * temporary XDG_RUNTIME_DIR, and prepares it before each test. Beginning an operation needs the
 * spawn lock and leaves a marker file with an id and a description, while the returned guard holds
 * an owner lock. Ending it needs the spawn lock again, removes the marker if it is still the
 * guard's own, and gives up the owner lock.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/temp_dir.h"
#include "local_state/runtime_folder.h"
#include "daemon_test_util.h"
#include "platform/store_naming.h"

namespace tq::daemon {
namespace {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;
using testing::write_text;

class RuntimeFolder : public ::testing::Test {
 protected:
  // The order counts: XDG_RUNTIME_DIR must be set before runtime_dir is asked, since the folder is
  // placed beneath it.
  void SetUp() override {
    ::chmod(base_.path().c_str(), 0700);
    env_.set("XDG_RUNTIME_DIR", base_.path().string());
    fs::create_directories(store_ / "data");
    auto dir = runtime_dir(platform::canonical_path(store_ / "data").value());
    ASSERT_TRUE(dir.ok());
    dir_ = dir.value();
    ASSERT_TRUE(prepare_runtime_dir(dir_).ok());
  }
  // Each call starts a new 200 ms, so beginning and ending an operation do not share one deadline,
  // and a test that expects a timeout stays short.
  Deadline soon() const { return Clock::now() + std::chrono::milliseconds(200); }

  tq::testing::TempDir base_{"tq-run"};
  tq::testing::TempDir store_{"tq-store"};
  testing::ScopedEnv env_;
  fs::path dir_;
};

TEST_F(RuntimeFolder, NamedByTheCanonicalStorePathAndPrivate) {
  EXPECT_EQ(dir_.parent_path(), base_ / "tavelquorn");
  EXPECT_EQ(dir_.filename().string().size(), 16u);
  fs::create_directory_symlink(store_ / "data", store_ / "link");
  // Reaching the store through a symlink must give the same folder, or two programs using
  // different paths to one store would not see each other's locks and marker.
  EXPECT_EQ(runtime_dir(platform::canonical_path(store_ / "link").value()).value(), dir_);
  for (const fs::path& folder : {dir_, dir_.parent_path()}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries. The parent is held to the same
    // mode as the store's own folder.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
}

TEST_F(RuntimeFolder, MarkerReadsBackAndRefusesWhatIsNotOne) {
  const ObjectKey id = ObjectKey::generate();
  ASSERT_TRUE(write_maintenance_marker(dir_, id, "stop").ok());
  EXPECT_EQ(testing::file_text(maintenance_marker_path(dir_)), id.to_string() + "\nstop");
  auto marker = read_maintenance_marker(dir_);
  ASSERT_TRUE(marker.ok() && marker.value());
  EXPECT_EQ(marker.value()->operation_id, id);
  EXPECT_EQ(marker.value()->description, "stop");

  // Blanks around the id are ignored, and a marker without a second line has an empty description.
  write_text(maintenance_marker_path(dir_), " " + id.to_string() + " ");
  EXPECT_EQ(read_maintenance_marker(dir_).value()->description, "");
  write_text(maintenance_marker_path(dir_), "not-a-ulid\nstop");
  auto bad = read_maintenance_marker(dir_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "maintenance marker: first line is not a valid ULID operation id");

  ASSERT_TRUE(remove_maintenance_marker(dir_).ok());
  // Removing a marker that is already gone succeeds, and reading then gives a good result with no
  // marker in it, not an error.
  EXPECT_TRUE(remove_maintenance_marker(dir_).ok());
  EXPECT_FALSE(read_maintenance_marker(dir_).value());
}

TEST_F(RuntimeFolder, BeginAndEndTheStop) {
  // The guard has to stay alive through the second attempt: its owner lock is what makes the
  // marker count as in progress and not as orphaned.
  auto guard = begin_maintenance(dir_, spawn_lock_path(dir_), "stop", soon());
  ASSERT_TRUE(guard.ok()) << guard.error().message();
  EXPECT_TRUE(maintenance_marker_exists(dir_));

  // A second operation meanwhile is refused with the first one's description.
  auto second = begin_maintenance(dir_, spawn_lock_path(dir_), "backup", soon());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "a maintenance operation (stop) is already in progress");

  ASSERT_TRUE(end_maintenance(std::move(guard).value(), spawn_lock_path(dir_), soon()).ok());
  EXPECT_FALSE(maintenance_marker_exists(dir_));
  // The owner lock went with the guard.
  EXPECT_TRUE(platform::try_lock_file(maintenance_owner_lock_path(dir_)).value().has_value());
}

TEST_F(RuntimeFolder, OrphanedMarkerIsReportedAndKept) {
  // The marker is written directly, so nobody holds the owner lock that would go with it.
  ASSERT_TRUE(write_maintenance_marker(dir_, ObjectKey::generate(), "restore").ok());
  auto refused = begin_maintenance(dir_, spawn_lock_path(dir_), "stop", soon());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "an orphaned maintenance marker (restore) needs recovery before a new operation can begin");
  EXPECT_TRUE(maintenance_marker_exists(dir_));
}

TEST_F(RuntimeFolder, SpawnLockHeldElsewhere) {
  // Holding the lock in this same process is enough to keep begin_maintenance out until its
  // deadline, and it must give up without having written a marker.
  auto held = platform::try_lock_file(spawn_lock_path(dir_));
  ASSERT_TRUE(held.ok() && held.value());
  auto refused = begin_maintenance(dir_, spawn_lock_path(dir_), "stop", soon());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "timed out waiting for the spawn lock");
  EXPECT_FALSE(maintenance_marker_exists(dir_));
}

TEST_F(RuntimeFolder, EndLeavesAnotherProgramsMarker) {
  auto guard = begin_maintenance(dir_, spawn_lock_path(dir_), "stop", soon());
  ASSERT_TRUE(guard.ok());
  // A marker with another id replaces the guard's while the guard is held. Ending compares ids, so
  // it leaves this marker in place and still reports success.
  const ObjectKey theirs = ObjectKey::generate();
  ASSERT_TRUE(write_maintenance_marker(dir_, theirs, "upgrade").ok());
  ASSERT_TRUE(end_maintenance(std::move(guard).value(), spawn_lock_path(dir_), soon()).ok());
  EXPECT_EQ(read_maintenance_marker(dir_).value()->operation_id, theirs);

  auto again = begin_maintenance(dir_, spawn_lock_path(dir_), "stop", soon());
  ASSERT_FALSE(again.ok());  // orphaned now: nobody owns it
  auto held = platform::try_lock_file(spawn_lock_path(dir_));
  ASSERT_TRUE(held.ok() && held.value());
  // This guard carries the id of the marker on disk and a lock on an unrelated file, so the held
  // spawn lock is what stops the ending.
  MaintenanceGuard fake{dir_, theirs, std::move(*platform::try_lock_file(dir_ / "other.lock").value())};
  auto timed_out = end_maintenance(std::move(fake), spawn_lock_path(dir_), soon());
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().message, "could not acquire the spawn lock to remove the maintenance marker in time");
}

}  // namespace
}  // namespace tq::daemon
