/*
 * Checks the list of forgets that can still be undone: which entries stay live as time passes, how
 * many fit, and how the list survives on disk in recent_forgets.json. The tests pass the current
 * time in, so ages are exact to the millisecond and nothing has to wait. The first test uses a
 * list without a folder; the others load one from a temporary folder, change it and load again to
 * see what was saved. A file that cannot be read is moved aside at load, and if it cannot be
 * moved, it blocks later saves.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/frozen_folder.h"
#include "common/temp_dir.h"
#include "local_state/recent_forgets.h"
#include "daemon_test_util.h"

namespace tq::daemon {
namespace {

namespace fs = std::filesystem;

using records::ForgetKind;
using records::RecentForget;
using testing::file_text;
using testing::write_text;

constexpr uint64_t kNow = 1'700'000'000'000;

// Only the key and the time vary, which is why the tests can compare lists by key alone.
RecentForget forget(std::string key, uint64_t at) {
  return RecentForget{std::move(key), {}, at, ForgetKind::kForget, "", "claude", "revert", std::nullopt};
}

std::vector<std::string> keys_of(const std::vector<RecentForget>& entries) {
  std::vector<std::string> keys;
  for (const auto& e : entries) keys.push_back(e.key);
  return keys;
}

TEST(RecentForgets, UndoWindowAndCapacity) {
  RecentForgets list;
  // The clock given here lies one undo window before kNow, so "old" is just 1 ms old when
  // recorded. At kNow, "edge" is exactly one window old and still counts, "old" is 1 ms past it
  // and drops out, and a time 60 s ahead counts as live.
  ASSERT_TRUE(list.record({forget("edge", kNow - kUndoWindowMs), forget("old", kNow - kUndoWindowMs - 1),
                           forget("future", kNow + 60'000)},
                          kNow - kUndoWindowMs)
                  .ok());
  EXPECT_EQ(keys_of(list.live(kNow)), (std::vector<std::string>{"edge", "future"}));

  std::vector<RecentForget> many;
  // With "edge" and "future" these 997 make 999 entries, "old" no longer among them. One more fits
  // and two do not, which puts the limit at 1000.
  for (int i = 0; i < 997; ++i) many.push_back(forget("k" + std::to_string(i), kNow));
  ASSERT_TRUE(list.record(many, kNow).ok());
  EXPECT_TRUE(list.has_room(1, kNow));
  EXPECT_FALSE(list.has_room(2, kNow));
  // A batch is taken whole or not at all: "a" alone would fit, yet the count below stays at 999.
  auto refused = list.record({forget("a", kNow), forget("b", kNow)}, kNow);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the undo list is full; these forgets cannot be undone from the list");
  EXPECT_EQ(list.entries().size(), 999u);
  // Once the first ones age out there is room again.
  EXPECT_TRUE(list.has_room(2, kNow + kUndoWindowMs + 1));
}

TEST(RecentForgets, SavedWholeAndReadBackAfterARestart) {
  tq::testing::TempDir store("tq-undo");
  RecentForgets list = RecentForgets::load(store.path());
  RecentForget archive{"P", {}, kNow, ForgetKind::kPartitionArchive, "P", "tray", std::nullopt, std::nullopt};
  ASSERT_TRUE(list.record({forget("K", kNow), archive}, kNow).ok());
  const std::string text = file_text(store / "recent_forgets.json");
  // An empty partition_id is written out as an empty string, while the name chunk_keys appears
  // nowhere for these two entries.
  EXPECT_NE(text.find("\"partition_id\": \"\""), std::string::npos);
  EXPECT_EQ(text.find("chunk_keys"), std::string::npos);

  // Another process (the next daemon) reads what this one wrote.
  const pid_t child = ::fork();
  // The child is a copy of the test process, so it must leave through _exit; otherwise it would go
  // on with this test and those after it. Its findings come back as the exit code.
  if (child == 0) {
    RecentForgets again = RecentForgets::load(store.path());
    const bool same = again.entries() == list.entries();
    // A key the list does not hold is no error: "K" goes, "not-there" is passed over and "P"
    // remains.
    auto removed = again.remove_keys_and_save({"K", "not-there"});
    ::_exit(same && removed.ok() && again.entries().size() == 1 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(keys_of(RecentForgets::load(store.path()).entries()), std::vector<std::string>{"P"});
  // One item in the folder means that the saves left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(store.path()), fs::directory_iterator()), 1);
}

// A list that cannot be read is kept aside, said so, and never replaced by
// the first save of the new list.
TEST(RecentForgets, UnreadableFileIsSetAsideBeforeAnythingReplacesIt) {
  tq::testing::TempDir store("tq-undo-bad");
  // This is well-formed JSON, so it is refused for what the entry holds, not for its syntax.
  const std::string damaged = R"([{"key":"K","deleted_at_unix_ms":5,"kind":"forget","partition_id":null}])";
  write_text(store / "recent_forgets.json", damaged);
  testing::LogCapture capture;
  RecentForgets list = RecentForgets::load(store.path());
  EXPECT_TRUE(list.entries().empty());
  EXPECT_EQ(file_text(store / "recent_forgets.json.corrupt-1"), damaged);
  EXPECT_TRUE(capture.contains("[tavelquorn] recent_forgets.json could not be read ("));
  EXPECT_TRUE(capture.contains("set aside as " + (store / "recent_forgets.json.corrupt-1").string()));

  ASSERT_TRUE(list.record({forget("new", kNow)}, kNow).ok());
  EXPECT_EQ(file_text(store / "recent_forgets.json.corrupt-1"), damaged);
  EXPECT_EQ(keys_of(RecentForgets::load(store.path()).entries()), std::vector<std::string>{"new"});

  // A second damaged file gets the next free name.
  write_text(store / "recent_forgets.json", "[");
  // The returned list is dropped because loading alone sets the file aside. The name ending in 1
  // is still taken, so this one ends in 2.
  RecentForgets::load(store.path());
  EXPECT_EQ(file_text(store / "recent_forgets.json.corrupt-2"), "[");
}

TEST(RecentForgets, UnreadableFileThatCannotBeMovedIsNeverOverwritten) {
  tq::testing::TempDir store("tq-undo-stuck");
  write_text(store / "recent_forgets.json", "[1]");
  if (!tq::testing::freeze_folder(store.path(), true))
    GTEST_SKIP() << "this file system cannot make a folder refuse changes";
  testing::LogCapture capture;
  RecentForgets list = RecentForgets::load(store.path());
  // The folder accepts changes again before the record, so the refusal below comes from what the
  // list remembers of its failed load, not from a failing write.
  ASSERT_TRUE(tq::testing::freeze_folder(store.path(), false));
  auto refused = list.record({forget("new", kNow)}, kNow);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("could not be read and is kept as it is"), std::string::npos) << refused.error();
  EXPECT_EQ(file_text(store / "recent_forgets.json"), "[1]");
  EXPECT_TRUE(capture.contains("nor set aside"));
}

}  // namespace
}  // namespace tq::daemon
