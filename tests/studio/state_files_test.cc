// A project's small state files: trash marks, backup notes and pending
// renames read back from what is on disk (good, damaged and missing), every
// write refusing a linked `.tavelquorn` with the outside untouched, a trash
// mark that survives its writer being killed, and the in-memory bookkeeping
// of running backups.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/file_contents.h"
#include "common/killed_child.h"
#include "common/temp_dir.h"
#include "studio/backup_runs.h"
#include "studio/backup_state.h"
#include "studio/pending_renames.h"
#include "studio/trash_marks.h"

namespace tq::studio {
namespace {

namespace fs = std::filesystem;
using tq::testing::file_text;
using tq::testing::TempDir;

// Gives each test a fresh temporary folder with the paths of a project and its `.tavelquorn`
// folder, neither of which exists until a test or a writer makes it. The tests call the readers
// and writers with the project path and compare the result with the exact bytes on disk.
// `put_state` bypasses the writers to plant damaged text, and `link_studio_outside` sets up the
// linked folder that writes must refuse. The backup run test at the end needs no files and does
// without the fixture.
struct StateFiles : ::testing::Test {
  // Has to stay the first member: members are initialised in the order of declaration, and both
  // paths below are built from it.
  TempDir temp{"tq-studio-state"};
  fs::path project = temp / "sites/shop";
  fs::path studio = project / ".tavelquorn";

  // Replaces the whole file with the given text. The stream is a temporary that closes at the end
  // of its statement, so the text is on disk before the caller reads it back.
  void put_state(std::string_view name, std::string_view text) {
    fs::create_directories(studio);
    std::ofstream(studio / std::string(name), std::ios::binary) << text;
  }

  // `.tavelquorn` made a link to a folder outside the project.
  fs::path link_studio_outside() {
    const fs::path outside = temp / "outside";
    fs::create_directories(outside);
    // The project folder has to exist before the link is made in it, and `.tavelquorn` must not,
    // or creating the link throws.
    fs::create_directories(project);
    fs::create_directory_symlink(outside, studio);
    return outside;
  }
};

TEST_F(StateFiles, TrashMarksReadBackForgivingly) {
  struct Case {
    const char* text;
    TrashMarks marks;
  };
  // Each field falls back to 0 on its own: 1.5 and "12" are not integers, and 9223372036854775808
  // is one past the largest `int64_t`, yet the valid field beside a bad one is kept. Text that is
  // not a complete JSON object gives 0 for both, even where `"trashed":1` could still be made out.
  const Case cases[] = {
      {R"({"trashed":1700000000,"changed":1700000005})", {1700000000, 1700000005}},
      {R"({"trashed":-5,"changed":1.5})", {-5, 0}},
      {R"({"changed":"12"})", {0, 0}},
      {R"({"trashed":9223372036854775807,"changed":9223372036854775808})", {INT64_MAX, 0}},
      {R"({"trashed":-9223372036854775808})", {INT64_MIN, 0}},
      {R"([1700000000,1700000005])", {0, 0}},
      {R"({"trashed":1)", {0, 0}},
      {"", {0, 0}},
  };
  for (const auto& c : cases) {
    put_state("trash.json", c.text);
    EXPECT_EQ(read_trash_marks(project), c.marks) << c.text;
  }
  // A missing file and a missing project read the same as a damaged mark, so a caller cannot tell
  // these cases apart.
  fs::remove(studio / "trash.json");
  EXPECT_EQ(read_trash_marks(project), (TrashMarks{0, 0}));
  EXPECT_EQ(read_trash_marks(temp / "no-such-project"), (TrashMarks{0, 0}));
}

TEST_F(StateFiles, TrashMarksWriteCompactAndClearAStrayTemporary) {
  // A leftover under the temporary name must neither block the next write nor survive it.
  put_state("trash.json.tqtmp", "left by a crash");
  ASSERT_TRUE(write_trash_marks(project, {-3, 1700000000}).ok());
  EXPECT_EQ(file_text(studio / "trash.json"), R"({"trashed":-3,"changed":1700000000})");
  EXPECT_FALSE(fs::exists(studio / "trash.json.tqtmp"));
  EXPECT_EQ(read_trash_marks(project), (TrashMarks{-3, 1700000000}));
}

// The mark is the only record that a project is in the trash: once the
// write has returned, a writer killed at once must still leave it on disk.
TEST_F(StateFiles, TrashMarkOutlivesItsKilledWriter) {
  fs::create_directories(project);
  // The child has to acknowledge at least this many marks, so the kill lands on a file already
  // replaced many times.
  constexpr int64_t kRounds = 20;
  int64_t acknowledged = 0;
  ASSERT_TRUE(tq::testing::run_killed_child<int64_t>(
      [&](int write_fd) {
        // Runs until the process is killed. Both fields carry the round number, so a file mixing
        // two rounds would show as unequal values.
        for (int64_t round = 1;; ++round) {
          if (!write_trash_marks(project, {round, round}).ok()) ::_exit(3);
          // Sent only after the mark's write has returned, so each number the parent receives
          // stands for a mark that must be on disk.
          if (::write(write_fd, &round, sizeof round) != sizeof round) ::_exit(4);
        }
      },
      [&](const int64_t& round) { acknowledged = round; }, {.wanted = kRounds}));
  ASSERT_GE(acknowledged, kRounds);
  const TrashMarks marks = read_trash_marks(project);
  // A lost or damaged file reads as 0 and fails here too.
  EXPECT_GE(marks.trashed, acknowledged) << "an acknowledged mark was lost";
  EXPECT_EQ(marks.trashed, marks.changed) << "a half-written file was read";
  // The child may be killed between writing a mark and acknowledging it: with 20 acknowledged, the
  // file may hold 20 or 21, but no more.
  EXPECT_LE(marks.trashed, acknowledged + 1);
}

// A state with a value in every key the file holds. The entries of `base` and `unrestorable` are
// given out of order, so the sorted text expected from the writer cannot come from the order of
// insertion.
BackupState full_state() {
  BackupState state;
  state.seen = 9;
  state.last = 7;
  state.account = "acct-1";
  state.base = {{"z.txt", "aa"}, {".tavelquorn/transcript.json", "bb"}, {"a/b.html", "cc"}};
  state.prefix_version = -2;
  state.unrestorable = {"q", "b/c"};
  state.last_sha = "dd";
  state.key_floor = 3;
  state.clock_seen = -1;
  return state;
}

TEST_F(StateFiles, BackupStateWritesEveryKeyInOrder) {
  // Nothing has created the project yet, so the writer has to make the folders itself.
  ASSERT_TRUE(write_backup_state(project, full_state()).ok());
  EXPECT_EQ(file_text(studio / "backup.json"),
            "{\n"
            "  \"seen\": 9,\n"
            "  \"last\": 7,\n"
            "  \"account\": \"acct-1\",\n"
            "  \"base\": {\n"
            "    \".tavelquorn/transcript.json\": \"bb\",\n"
            "    \"a/b.html\": \"cc\",\n"
            "    \"z.txt\": \"aa\"\n"
            "  },\n"
            "  \"prefix_version\": -2,\n"
            "  \"unrestorable\": [\n"
            "    \"b/c\",\n"
            "    \"q\"\n"
            "  ],\n"
            "  \"last_sha\": \"dd\",\n"
            "  \"key_floor\": 3,\n"
            "  \"clock_seen\": -1\n"
            "}");
  const auto read = read_backup_state(project);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, full_state());
  EXPECT_EQ(std::distance(fs::directory_iterator(studio), fs::directory_iterator()), 1) << "no temporary file left";
}

TEST_F(StateFiles, BackupStateReadsMissingAsEmptyAndDamagedAsLost) {
  // A missing file is a success with a default state, while a damaged one is an error, so the two
  // stay distinguishable.
  const auto missing = read_backup_state(project);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, BackupState{});

  struct Case {
    const char* text;
    bool damaged;
  };
  // Stricter than the trash marks: one bad field loses the whole state. Unknown keys pass, but a
  // repeated key, text after the object and an empty file do not. The two version numbers are one
  // step outside the 32-bit range, `seen` may not be negative, and 1.0 is no integer although its
  // value is whole.
  const Case cases[] = {
      {R"({})", false},
      {R"({"seen":1,"other":[1,{"x":2}]})", false},
      {"", true},
      {R"({"seen":1,"seen":2})", true},
      {R"({"prefix_version":2147483648})", true},
      {R"({"key_floor":-2147483649})", true},
      {R"({"seen":-1})", true},
      {R"({"last":1.0})", true},
      {R"({"account":5})", true},
      {R"({"unrestorable":"a"})", true},
      {R"({"base":{"a":1}})", true},
      {R"([1,2])", true},
      {R"({"seen":1} x)", true},
      {R"({"seen":1)", true},
  };
  for (const auto& c : cases) {
    put_state("backup.json", c.text);
    const auto read = read_backup_state(project);
    if (c.damaged) {
      // Has to stop the test on failure, since the next line asks for an error that a successful
      // read does not have.
      ASSERT_FALSE(read.ok()) << c.text;
      EXPECT_EQ(read.error(), kBackupStateLost);
    } else {
      EXPECT_TRUE(read.ok()) << c.text;
    }
  }
}

TEST_F(StateFiles, ClearingBackupStateRemovesOnlyItsFile) {
  EXPECT_TRUE(clear_backup_state(project).ok()) << "nothing there yet";
  ASSERT_TRUE(write_backup_state(project, full_state()).ok());
  // A neighbour in the same folder, to show that clearing removes one file and not the folder.
  put_state("trash.json", "{}");
  ASSERT_TRUE(clear_backup_state(project).ok());
  EXPECT_FALSE(fs::exists(studio / "backup.json"));
  EXPECT_TRUE(fs::exists(studio / "trash.json"));
  EXPECT_TRUE(clear_backup_state(project).ok()) << "already gone";
}

TEST_F(StateFiles, PendingRenamesReadWriteAndDrop) {
  // The first and last entries share a held name in different folders, which the drop below relies
  // on.
  const std::vector<PendingRename> renames = {{"a", ".held-1", "x.txt"}, {"", ".held-2", "y"}, {"b", ".held-1", "z"}};
  ASSERT_TRUE(write_pending_renames(project, renames).ok());
  EXPECT_EQ(file_text(studio / "pending-renames.json"),
            R"([{"dir":"a","held":".held-1","original":"x.txt"},{"dir":"","held":".held-2","original":"y"},)"
            R"({"dir":"b","held":".held-1","original":"z"}])");
  EXPECT_EQ(read_pending_renames(project), renames);

  // Entries are matched by held name alone, so this one call removes those of both "a" and "b".
  drop_pending_rename(project, ".held-1");
  EXPECT_EQ(read_pending_renames(project), (std::vector<PendingRename>{{"", ".held-2", "y"}}));
  drop_pending_rename(project, ".held-2");
  EXPECT_FALSE(fs::exists(studio / "pending-renames.json")) << "the file goes with its last entry";
  EXPECT_TRUE(write_pending_renames(project, {}).ok()) << "removing a missing file succeeds";
  EXPECT_TRUE(write_pending_renames(temp / "no-such-project", {}).ok());

  // An entry without `held`, an object in place of the list, cut-off text and a number as `dir`
  // all read as no renames, with no error to handle.
  for (const char* damaged : {R"([{"dir":"a","original":"x"}])", R"({"dir":"a"})", "[", R"([{"dir":1,"held":"h","original":"o"}])"}) {
    put_state("pending-renames.json", damaged);
    EXPECT_TRUE(read_pending_renames(project).empty()) << damaged;
  }
}

TEST_F(StateFiles, StateWritesRefuseALinkedStudioFolder) {
  const fs::path outside = link_studio_outside();
  // Planted under the names the writers use, so that overwriting or removing through the link
  // would show. `trash.json` is left out to catch a file being created.
  std::ofstream(outside / "backup.json") << "outside";
  std::ofstream(outside / "pending-renames.json") << "outside";

  const auto backup = write_backup_state(project, full_state());
  ASSERT_FALSE(backup.ok());
  EXPECT_EQ(backup.error(), "the project's .tavelquorn folder is a link; not writing into it");
  const auto trash = write_trash_marks(project, {1, 1});
  ASSERT_FALSE(trash.ok());
  EXPECT_EQ(trash.error(), "the project's .tavelquorn folder is a link");
  const auto renames = write_pending_renames(project, {{"a", "h", "o"}});
  ASSERT_FALSE(renames.ok());
  EXPECT_EQ(renames.error(), "the project's .tavelquorn folder is a link");
  // An empty list means removing the file, so it has to be refused like a write, or the outside
  // file would be deleted.
  const auto emptied = write_pending_renames(project, {});
  ASSERT_FALSE(emptied.ok());
  EXPECT_EQ(emptied.error(), "the project's .tavelquorn folder is a link");
  const auto cleared = clear_backup_state(project);
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error(), "the project's .tavelquorn folder is a link; not changing it");

  EXPECT_EQ(file_text(outside / "backup.json"), "outside");
  EXPECT_EQ(file_text(outside / "pending-renames.json"), "outside");
  EXPECT_FALSE(fs::exists(outside / "trash.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2) << "no temporary file";
  // Reading never follows the link either.
  EXPECT_FALSE(read_backup_state(project).ok());
}

TEST_F(StateFiles, StateWritesRefuseALinkedProjectFolder) {
  // The link sits one level higher here: `.tavelquorn` itself is no link, so checking only that
  // folder would let the write through.
  const fs::path real = temp / "real";
  fs::create_directories(real);
  fs::create_directories(project.parent_path());
  fs::create_directory_symlink(real, project);
  const auto backup = write_backup_state(project, full_state());
  ASSERT_FALSE(backup.ok());
  EXPECT_EQ(backup.error(), "the site folder is a link; not writing into it");
  EXPECT_FALSE(write_trash_marks(project, {1, 1}).ok());
  // Not even an empty `.tavelquorn` may be left behind the link.
  EXPECT_TRUE(fs::is_empty(real));
}

TEST(BackupRuns, CancelAndProgressFollowTheFolderNotItsSpelling) {
  // The test never creates this folder, so the spellings below have to match by their text.
  const fs::path project = "/tmp/tq-runs/sites/shop";
  EXPECT_FALSE(backup_cancel_requested(project));
  EXPECT_EQ(backup_progress(project), (BackupProgress{0, 0}));
  clear_backup_run(project);  // nothing recorded: no change

  request_backup_cancel("/tmp/tq-runs/sites/./shop/");
  record_backup_progress(project, 1, 9);
  // Replaces the earlier 1 of 9 instead of adding to it, although the doubled slash spells the
  // folder differently.
  record_backup_progress("/tmp/tq-runs//sites/shop", 4, 9);
  EXPECT_TRUE(backup_cancel_requested(project));
  // Shares its beginning with `shop`, so comparing by prefix would wrongly cancel it.
  EXPECT_FALSE(backup_cancel_requested("/tmp/tq-runs/sites/shop2"));
  EXPECT_EQ(backup_progress(project), (BackupProgress{4, 9}));
  {
    // The block ends at once, so the checks below see the state after the guard's destructor has
    // run.
    BackupRunGuard guard(project);
  }
  EXPECT_FALSE(backup_cancel_requested(project)) << "a stale mark would stop the next round";
  EXPECT_EQ(backup_progress(project), (BackupProgress{0, 0}));
}

}  // namespace
}  // namespace tq::studio
