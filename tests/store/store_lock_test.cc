// The store lock: one holder per store folder, also within one process, its
// holder note, and release when the holder dies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/store_lock.h"
#include "store_test_util.h"

namespace tq::store {
namespace {

using testing::TempDir;
using tq::testing::file_text;
using Kind = EngineError::Kind;

// Runs StoreLock against real folders, each test in a temporary one of its own. Refusal is tried
// from two sides, a second acquire in the same process and a forked child that holds the lock.
// Several tests overwrite the holder note by hand, which shows that the note feeds the message and
// the pid query while the lock itself decides who is refused.
TEST(StoreLockTest, CreatesTheFolderTheLockAndTheNote) {
  TempDir base;
  fs::path dir = base / "data/store";
  {
    auto lock = StoreLock::acquire(dir, store::FileSystem::real());
    ASSERT_TRUE(lock.ok()) << lock.error().to_string();
    // Masking with perms::all leaves the nine read, write and execute bits, so this demands
    // exactly 0700.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    std::string note = file_text(dir / kLockInfoFileName);
    EXPECT_TRUE(note.starts_with("pid " + std::to_string(::getpid()) + ", opened at unix time ")) << note;
    EXPECT_EQ(read_lock_holder_pid(dir, store::FileSystem::real()), static_cast<uint32_t>(::getpid()));
    EXPECT_TRUE(is_store_locked(dir, store::FileSystem::real()));
  }
  // Leaving the block destroyed the lock, yet both files stay: the presence of the lock file does
  // not mean that the store is locked.
  EXPECT_TRUE(fs::exists(dir / kLockFileName));
  EXPECT_TRUE(fs::exists(dir / kLockInfoFileName));
  EXPECT_FALSE(is_store_locked(dir, store::FileSystem::real()));
  EXPECT_FALSE(is_store_locked(base / "nowhere", store::FileSystem::real()));
}

TEST(StoreLockTest, SecondOpenInTheSameProcessIsRefused) {
  TempDir dir;
  auto first = StoreLock::acquire(dir.path(), store::FileSystem::real());
  ASSERT_TRUE(first.ok());
  auto second = StoreLock::acquire(dir.path(), store::FileSystem::real());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), Kind::StoreLocked);
  EXPECT_EQ(second.error().message(),
            dir.path().string() + " is locked; only one process may have a TavelQuorn store open at a time (" +
                "already open by " + file_text(dir / kLockInfoFileName) + ")");

  // The first lock is still held while its note is blanked. The refusal must stand, with the
  // wording falling back to "another process" and no pid reported.
  testing::write_bytes(dir / kLockInfoFileName, {' ', '\n'});
  auto third = StoreLock::acquire(dir.path(), store::FileSystem::real());
  ASSERT_FALSE(third.ok());
  EXPECT_TRUE(third.error().message().ends_with("(already open by another process)"));
  EXPECT_FALSE(read_lock_holder_pid(dir.path(), store::FileSystem::real()).has_value());

  // An explicit release has to free the store while the lock object is still in scope.
  first->release();
  EXPECT_TRUE(StoreLock::acquire(dir.path(), store::FileSystem::real()).ok());
}

// A folder name or holder note that could break the message's line, move
// a terminal's cursor or is not UTF-8 is shown escaped.
TEST(StoreLockTest, UndisplayableCharactersInTheMessageAreEscaped) {
  TempDir base;
  const fs::path dir = base / "mem\nories\x1b[31m\xff\\x";
  auto first = StoreLock::acquire(dir, store::FileSystem::real());
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  testing::write_bytes(dir / kLockInfoFileName, {'p', 'i', 'd', ' ', '1', '\x1b', '[', '2', 'J', '\r'});
  auto second = StoreLock::acquire(dir, store::FileSystem::real());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            base.path().string() + "/mem\\u{a}ories\\u{1b}[31m\\x{ff}\\\\x is locked; only one process may have a "
            "TavelQuorn store open at a time (already open by pid 1\\u{1b}[2J)");
}

TEST(StoreLockTest, HolderNotePidParsing) {
  TempDir dir;
  struct Case {
    std::string note;
    std::optional<uint32_t> pid;
  };
  // Leading blanks and a trailing newline are tolerated. 99999999999 exceeds 4294967295, the
  // largest uint32_t, and must give no pid instead of a wrapped one.
  const Case cases[] = {
      {"pid 123, opened at unix time 5", 123},
      {"  pid 77\n", 77},
      {"pid x", std::nullopt},
      {"pid 99999999999", std::nullopt},
      {"process 5", std::nullopt},
  };
  for (const Case& c : cases) {
    testing::write_bytes(dir / kLockInfoFileName, {c.note.begin(), c.note.end()});
    EXPECT_EQ(read_lock_holder_pid(dir.path(), store::FileSystem::real()), c.pid) << c.note;
  }
}

TEST(StoreLockTest, LockOfAKilledHolderIsFreeAtOnce) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto lock = StoreLock::acquire(dir.path(), store::FileSystem::real());
    char ok = lock.ok() ? 1 : 0;
    // The byte tells the parent that acquire has returned; without it the parent could look before
    // the lock is taken. _exit keeps the child from running the test program's exit handlers.
    if (::write(fds[1], &ok, 1) != 1) ::_exit(2);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char ok = 0;
  // Blocks until the child reports. The parent has closed its own write end, so a child that died
  // early gives 0 bytes here and not a hang.
  ASSERT_EQ(::read(fds[0], &ok, 1), 1);
  ::close(fds[0]);
  ASSERT_EQ(ok, 1);

  EXPECT_TRUE(is_store_locked(dir.path(), store::FileSystem::real()));
  EXPECT_EQ(read_lock_holder_pid(dir.path(), store::FileSystem::real()), static_cast<uint32_t>(child));
  auto refused = StoreLock::acquire(dir.path(), store::FileSystem::real());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("already open by pid " + std::to_string(child)), std::string::npos);

  ::kill(child, SIGKILL);
  // kill only sends the signal. Waiting for the child makes sure it has ended before the next
  // acquire.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  auto taken = StoreLock::acquire(dir.path(), store::FileSystem::real());
  ASSERT_TRUE(taken.ok()) << taken.error().to_string();
  // The dead child's pid stayed in the note until now; the new holder must have replaced it.
  EXPECT_EQ(read_lock_holder_pid(dir.path(), store::FileSystem::real()), static_cast<uint32_t>(::getpid()));
}

}  // namespace
}  // namespace tq::store
