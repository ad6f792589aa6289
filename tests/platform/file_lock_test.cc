/*
 * Tests an exclusive lock on a file from both sides: other opens within this process, and a helper
 * child process that tries the same path and prints "held" or "busy". The fixture gives a test one
 * lock path in a scratch folder and two probes, one local and one through the child. Tests take
 * the lock, probe it, then end the hold by release, destruction or killing the holder, and probe
 * again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "platform/child_process.h"
#include "platform/file_lock.h"
#include "test_support.h"

namespace tq::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

class FileLockTest : public ::testing::Test {
 protected:
  // Held, busy, or a failed test.
  bool try_hold(std::optional<FileLock>* out = nullptr) {
    auto attempt = try_lock_file(path_);
    EXPECT_TRUE(attempt.ok()) << attempt.error().message;
    if (!attempt.ok()) return false;
    bool held = attempt->has_value();
    // With no `out`, the lock stays in `attempt` and is let go on return, so a bare try_hold()
    // only probes and leaves the file free again.
    if (out != nullptr) *out = std::move(*attempt);
    return held;
  }

  // What another process sees when it tries the lock.
  std::string other_process_sees() {
    auto options = testing::helper("lock", {path_.string()});
    // The helper keeps its lock until its standard input ends. With null input that is at once, so
    // the child exits by itself and the wait below cannot hang.
    options.stdin_redirect = StdioRedirect::null();
    options.stdout_redirect = StdioRedirect::pipe();
    auto child = spawn_process(options);
    EXPECT_TRUE(child.ok());
    std::string seen = testing::read_line(child->stdout_pipe().get());
    EXPECT_TRUE(child->wait()->success());
    return seen;
  }

  ScratchDir scratch_;
  // Initialised from scratch_, so it must stay declared after it.
  fs::path path_ = scratch_.path() / ".tavelquorn.lock";
};

TEST_F(FileLockTest, HeldLockRefusesEveryOtherOpenEvenInThisProcess) {
  std::optional<FileLock> lock;
  ASSERT_TRUE(try_hold(&lock));
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(lock->path(), path_);
  // A descriptor inherited by a spawned program would keep the open file, and with it the lock,
  // alive after this process let go.
  EXPECT_TRUE(::fcntl(lock->native_handle(), F_GETFD) & FD_CLOEXEC);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_FALSE(try_hold()) << "a second open in the same process took the lock";
  EXPECT_EQ(other_process_sees(), "busy");

  lock->release();
  EXPECT_FALSE(lock->held());
  EXPECT_TRUE(try_hold());
  EXPECT_EQ(other_process_sees(), "held");
}

TEST_F(FileLockTest, ClosingAnotherDescriptorOfTheFileKeepsTheLock) {
  std::optional<FileLock> lock;
  ASSERT_TRUE(try_hold(&lock));
  // What breaks classic fcntl locks: any close of the file drops them.
  int other = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ::close(other);
  EXPECT_FALSE(try_hold());
  EXPECT_EQ(other_process_sees(), "busy");
}

TEST_F(FileLockTest, DestroyingTheHolderReleases) {
  {
    std::optional<FileLock> lock;
    ASSERT_TRUE(try_hold(&lock));
    FileLock moved = std::move(*lock);
    // Destroys the moved-from lock while `moved` still holds; the hold ends only with the block.
    lock.reset();
    EXPECT_FALSE(try_hold()) << "moving the lock must not release it";
  }
  EXPECT_TRUE(try_hold());
}

TEST_F(FileLockTest, LockDiesWithAKilledHolder) {
  auto options = testing::helper("lock", {path_.string()});
  // The open pipe keeps the helper blocked reading its input, so it holds the lock until it is
  // killed.
  options.stdin_redirect = StdioRedirect::pipe();
  options.stdout_redirect = StdioRedirect::pipe();
  auto holder = spawn_process(options);
  ASSERT_TRUE(holder.ok());
  // Waiting for this line ensures the child has the lock before the probe; without it the two
  // would race.
  ASSERT_EQ(testing::read_line(holder->stdout_pipe().get()), "held");
  EXPECT_FALSE(try_hold());

  ASSERT_TRUE(holder->kill().ok());
  // kill() only sends the signal. Once the child is reaped its descriptors are closed, so the
  // probe below cannot run too early.
  auto status = holder->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->kind, ExitStatus::Kind::kSignaled);
  EXPECT_EQ(status->code, SIGKILL);
  EXPECT_TRUE(try_hold()) << "the killed holder's lock outlived it";
}

TEST_F(FileLockTest, LockTableShowsAnotherProcessHoldingWithoutTakingTheLock) {
  auto missing = file_lock_is_held(path_);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value()) << "a missing lock file is not held";

  auto options = testing::helper("lock", {path_.string()});
  options.stdin_redirect = StdioRedirect::pipe();
  options.stdout_redirect = StdioRedirect::pipe();
  auto holder = spawn_process(options);
  ASSERT_TRUE(holder.ok());
  ASSERT_EQ(testing::read_line(holder->stdout_pipe().get()), "held");
  auto held = file_lock_is_held(path_);
  ASSERT_TRUE(held.ok()) << held.error().message;
  EXPECT_TRUE(held.value());

  ASSERT_TRUE(holder->kill().ok());
  ASSERT_TRUE(holder->wait().ok());
  // The helper never deletes the file, so this is an existing but unlocked file, unlike the
  // missing one above.
  EXPECT_FALSE(file_lock_is_held(path_).value()) << "a dead holder's lock still showed";

  // Our own hold shows too, and asking leaves it ours.
  std::optional<FileLock> lock;
  ASSERT_TRUE(try_hold(&lock));
  EXPECT_TRUE(file_lock_is_held(path_).value());
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(other_process_sees(), "busy");
}

TEST_F(FileLockTest, OpenModesAndErrors) {
  auto missing = try_lock_file(path_, LockFileOpen::kExisting);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_FALSE(fs::exists(path_)) << "kExisting must not create the file";

  // The default mode creates the file but not its parent folder, hence ENOENT here too.
  auto no_folder = try_lock_file(scratch_.path() / "absent" / "spawn.lock");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().code, ENOENT);

  // Creates the file and drops the lock at once, so the kExisting open finds it present and free.
  ASSERT_TRUE(try_hold());
  auto existing = try_lock_file(path_, LockFileOpen::kExisting);
  ASSERT_TRUE(existing.ok());
  EXPECT_TRUE(existing->has_value());
}

TEST_F(FileLockTest, LockUntilADeadlineFollowsTheHolderOrGivesUpAtIt) {
  std::optional<FileLock> lock;
  ASSERT_TRUE(try_hold(&lock));

  // The deadline has already come, so a busy lock gives a successful result with no lock in it,
  // not an error.
  auto refused = lock_file_until(path_, std::chrono::steady_clock::now());
  ASSERT_TRUE(refused.ok()) << refused.error().message;
  EXPECT_FALSE(refused->has_value()) << "took a lock another open still holds";

  // The waiter must follow the holder's release, however long the holder
  // took: the deadline is far past anything this test waits for.
  auto waiter = std::async(std::launch::async, [&] {
    return lock_file_until(path_, std::chrono::steady_clock::now() + std::chrono::minutes(5));
  });
  // This may run before or after the waiter's first attempt; either way the waiter must end up
  // with the lock.
  lock->release();
  auto taken = waiter.get();
  ASSERT_TRUE(taken.ok()) << taken.error().message;
  ASSERT_TRUE(taken->has_value());
  EXPECT_TRUE(taken.value()->held());
  EXPECT_FALSE(try_hold()) << "the waiter's lock is not exclusive";

  auto missing = lock_file_until(scratch_.path() / "none" / "x.lock", std::chrono::steady_clock::now(),
                                 LockFileOpen::kExisting);
  EXPECT_FALSE(missing.ok()) << "a lock file that cannot be opened is an error, not a busy lock";
}

}  // namespace
}  // namespace tq::platform
