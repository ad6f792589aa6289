// The walks a backup round opens with and the renames of a pull, on real
// folders: stale temporary files, files put back from their set-aside
// names, pending renames, case alignment on a file system that tells case
// apart, and the retried put's waits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "backup_service.h"
#include "studio/backup_objects.h"
#include "studio/backup_pull.h"
#include "studio/backup_walks.h"
#include "studio/pending_renames.h"
#include "studio/project_listing.h"

namespace tq::studio::testing {
namespace {

namespace fs = std::filesystem;

// Sets the file's times back. It has to run after the file is written, since writing sets the
// modification time to the present.
void age(const fs::path& file, int64_t modified) {
  struct utimbuf times {};
  times.actime = modified;
  times.modtime = modified;
  ASSERT_EQ(::utime(file.c_str(), &times), 0);
}

// The limit is one day of 86400 seconds: a file exactly that old stays, and one second more lets
// it go. The ending counts as well as the age, so keep.txt stays however old it is. Within
// .tavelquorn the history and the trash are spared but the cache is swept, and node_modules is
// left alone.
TEST(BackupWalks, StaleTemporaryFilesGoAfterADayButNotFromHistoryOrTrash) {
  tq::testing::TempDir project("tq-sweep");
  const int64_t now = 1700000000;
  struct Case {
    const char* path;
    int64_t age;
    bool stays;
  };
  const Case cases[] = {
      {".a.txt.000000000000.tqtmp", 86400, true},
      {".b.txt.000000000000.tqtmp", 86401, false},
      {"deep/er/.c.tqtmp", 90000, false},
      {".tavelquorn/history/v1/.d.tqtmp", 900000, true},
      {".tavelquorn/trash/5/.e.tqtmp", 900000, true},
      {".tavelquorn/cache/.f.tqtmp", 90000, false},
      {"node_modules/.g.tqtmp", 90000, true},
      {"keep.txt", 900000, true},
  };
  for (const Case& c : cases) {
    write_text(project.path() / c.path, "x");
    age(project.path() / c.path, now - c.age);
  }
  tq::testing::TempDir outside("tq-outside");
  // This file is old enough and named so that the sweep would remove it, if the walk followed the
  // link into the folder.
  write_text(outside.path() / ".h.tqtmp", "x");
  age(outside.path() / ".h.tqtmp", now - 900000);
  fs::create_directory_symlink(outside.path(), project.path() / "linked");

  sweep_stale_temp_files(project.path(), now);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(project.path() / c.path), c.stays) << c.path;
  EXPECT_TRUE(fs::exists(outside.path() / ".h.tqtmp"));
}

// The hex form of a set-aside name carries the original name in itself, so the walk can put a file
// back without a record of the rename. If the original name is in use again, the newer file stays
// as it is and a note tells of the other.
TEST(BackupWalks, SetAsideFilesComeBackUnlessTheirNameWasTaken) {
  tq::testing::TempDir project("tq-set-aside");
  const fs::path root = project.path();
  write_text(root / hex_set_aside_name("About.html"), "about");
  write_text(root / "docs" / hex_set_aside_name("Read me.txt"), "readme");
  write_text(root / "docs/Read me.txt", "made again");
  // Names the walk must leave alone.
  const std::string odd[] = {".tqmv", ".abc.tqmv", "." + std::string("2e2e") + ".tqmv", ".2f61.tqmv", ".ff.tqmv",
                             ".00.tqmv"};
  // The first has nothing between its dots and the second an odd number of hex digits, so neither
  // can stand for a whole name.
  for (const std::string& name : odd) write_text(root / name, "odd");

  const std::vector<std::string> notes = restore_set_aside_files(root);
  EXPECT_EQ(tq::testing::file_text(root / "About.html"), "about");
  EXPECT_FALSE(fs::exists(root / hex_set_aside_name("About.html")));
  // Only the clash in docs gives a note; About.html came back without one.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], set_aside_message("Read me.txt", hex_set_aside_name("Read me.txt"), "docs"));
  EXPECT_NE(notes[0].find(" in docs during a rename"), std::string::npos);
  EXPECT_EQ(tq::testing::file_text(root / "docs/Read me.txt"), "made again");
  for (const std::string& name : odd) EXPECT_TRUE(fs::exists(root / name)) << name;
}

// These held names do not tell the original name, so the record on disk supplies it: each entry
// gives the folder, the held name and the name to end up with.
TEST(BackupWalks, PendingRenamesAreFinishedReportedOrDropped) {
  tq::testing::TempDir project("tq-pending");
  const fs::path root = project.path();
  write_text(root / "a/.mv000000000001.tqmv", "held one");
  write_text(root / "b/.mv000000000002.tqmv", "held two");
  write_text(root / "b/Page.html", "made again");
  tq::testing::TempDir outside("tq-outside");
  // The held file really exists behind the link, so the link is what must stop this rename, not a
  // missing file.
  write_text(outside.path() / ".mv000000000003.tqmv", "outside");
  fs::create_directory_symlink(outside.path(), root / "linked");
  // In order: a rename that can be finished, one whose name is taken, one in a folder reached
  // through a link, one with a held name that is no plain file name, and one whose held file is
  // gone.
  ASSERT_TRUE(write_pending_renames(root, {{"a", ".mv000000000001.tqmv", "page.html"},
                                           {"b", ".mv000000000002.tqmv", "Page.html"},
                                           {"linked", ".mv000000000003.tqmv", "x.html"},
                                           {"", "..", "x"},
                                           {"c", ".mv000000000004.tqmv", "gone.html"}})
                  .ok());
  const std::vector<std::string> notes = apply_pending_renames(root);
  EXPECT_EQ(tq::testing::file_text(root / "a/page.html"), "held one");
  // The last three entries are dropped without a note; the taken name is the one thing reported.
  EXPECT_EQ(notes, std::vector<std::string>{set_aside_message("Page.html", ".mv000000000002.tqmv", "b")});
  EXPECT_TRUE(fs::exists(outside.path() / ".mv000000000003.tqmv"));
  EXPECT_FALSE(fs::exists(outside.path() / "x.html"));
  // The entry with the taken name stays on record, since nothing else says what the held file was
  // called.
  EXPECT_EQ(read_pending_renames(root),
            (std::vector<PendingRename>{{"b", ".mv000000000002.tqmv", "Page.html"}}));
  // Once the person settles it the entry goes and the file with it.
  fs::remove(root / "b/Page.html");
  EXPECT_TRUE(apply_pending_renames(root).empty());
  EXPECT_EQ(tq::testing::file_text(root / "b/Page.html"), "held two");
  // With no entry left the record itself is removed rather than kept as an empty list.
  EXPECT_FALSE(fs::exists(root / ".tavelquorn/pending-renames.json"));
}

// A change of case passes through a set-aside name, and the hex name this rename would use is
// already taken by an older held file. That file has to survive. The test needs a file system that
// tells case apart, since it puts x.txt and X.txt side by side.
TEST(BackupWalks, CaseAlignmentIsARenameThatNeverReplacesAKeptFile) {
  tq::testing::TempDir project("tq-align");
  const fs::path root = project.path();
  write_text(root / "Docs/about.html", "about");
  // A set-aside file kept from an interrupted rename whose name was taken.
  write_text(root / "Docs" / hex_set_aside_name("about.html"), "kept from before");
  // Every part of the path is aligned, the folder Docs as well as the file in it.
  EXPECT_TRUE(align_letter_case(root, "docs/About.html"));
  EXPECT_EQ(tq::testing::file_text(root / "docs/About.html"), "about");
  EXPECT_FALSE(fs::exists(root / "Docs"));
  // The older held file moved along with its folder and kept its own name and text.
  EXPECT_EQ(tq::testing::file_text(root / "docs" / hex_set_aside_name("about.html")), "kept from before");
  EXPECT_TRUE(read_pending_renames(root).empty());

  // Both spellings present: folders here tell them apart, nothing moves.
  write_text(root / "x.txt", "lower");
  write_text(root / "X.txt", "upper");
  // False means that nothing was renamed: the wanted spelling exists already, and x.txt is a file
  // of its own.
  EXPECT_FALSE(align_letter_case(root, "X.txt"));
  EXPECT_EQ(tq::testing::file_text(root / "x.txt"), "lower");
  EXPECT_EQ(tq::testing::file_text(root / "X.txt"), "upper");

  // A name too long for the hex form goes through the random form and a
  // pending entry that exists only while it runs.
  const std::string long_name(120, 'n');
  // The two spellings differ in their first letter alone. Hex doubles the length, so these 120
  // letters would take 240 digits.
  std::string upper = long_name;
  upper[0] = 'N';
  write_text(root / long_name, "long");
  EXPECT_TRUE(align_letter_case(root, upper));
  EXPECT_EQ(tq::testing::file_text(root / upper), "long");
  EXPECT_TRUE(read_pending_renames(root).empty());
}

// Its first `failures` puts fail and later ones succeed; the other calls do nothing and report
// success.
class FailingStore final : public BackupStore {
 public:
  explicit FailingStore(int failures) : failures_(failures) {}
  Result<std::vector<std::string>, std::string> list(std::string_view) const override { return std::vector<std::string>(); }
  Result<std::optional<crypto::Bytes>, std::string> get(std::string_view, uint64_t) const override {
    return std::optional<crypto::Bytes>();
  }
  Result<bool, std::string> put(std::string_view, const crypto::Bytes&) const override {
    ++tries;
    // The try is counted before it is compared: with 2 failures, tries 1 and 2 fail and try 3
    // succeeds. The number in the message tells which try an error came from.
    if (tries <= failures_) return make_err("failure " + std::to_string(tries));
    return true;
  }
  Status<std::string> remove(const std::vector<std::string>&) const override { return {}; }
  void prefetch(const std::vector<std::string>&) const override {}
  Result<bool, std::string> put_manifest(std::string_view key, const crypto::Bytes& bytes,
                                         const std::vector<std::string>&) const override {
    return put(key, bytes);
  }
  // Mutable because the store's interface makes put const.
  mutable int tries = 0;

 private:
  int failures_;
};

// Waits come between tries, 600 ms and then 1200 ms, and none follows the last one. So 3 failures
// give the same two waits as 2 failures, and a first try that succeeds gives none.
TEST(BackupWalks, APutIsTriedThreeTimesWithGrowingWaits) {
  struct Case {
    int failures;
    bool ok;
    std::vector<int> waits;
  };
  for (const Case& c : {Case{0, true, {}}, Case{2, true, {600, 1200}}, Case{3, false, {600, 1200}}}) {
    FailingStore store(c.failures);
    std::vector<int> waits;
    // The waiting is handed in as a function, so the test records the lengths and does not sleep.
    auto put = put_with_retry(store, "studio/_index/x", {1}, [&](std::chrono::milliseconds w) {
      waits.push_back(static_cast<int>(w.count()));
    });
    EXPECT_EQ(put.ok(), c.ok) << c.failures;
    if (!put.ok()) {
      // The caller gets the error of the last try, not of the first.
      EXPECT_EQ(put.error(), "failure 3");
    }
    EXPECT_EQ(waits, c.waits) << c.failures;
  }
}

TEST(BackupWalks, ObjectNamesUnderAPrefix) {
  EXPECT_EQ(prefix_index_name("studio/abc/"), "studio/_index/abc");
  EXPECT_EQ(prefix_index_name("studio/abc///"), "studio/_index/abc");
  // Numbers are padded to 12 digits, so sorting the names as text sorts the snapshots by number. A
  // number of 13 digits, as in the next line, is written in full and not cut.
  EXPECT_EQ(snapshot_manifest_name("studio/abc/", 7), "studio/abc/snapshots/000000000007.manifest");
  EXPECT_EQ(snapshot_manifest_name("studio/abc/", 1000000000000), "studio/abc/snapshots/1000000000000.manifest");
  // "a" and "c" are in the first list but not in the second, which makes 2.
  EXPECT_EQ(count_saved_missing({"a", "b", "c"}, {"b"}), 2u);
  EXPECT_EQ(clamp_backup_clock(100, 0), 100);
  // The second value is a floor, so a clock that was set back cannot go below it.
  EXPECT_EQ(clamp_backup_clock(100, 1000), 1000);
  // The clock may run ahead of that floor by at most 604800 seconds, which is 7 days: 1000 +
  // 604800 = 605800.
  EXPECT_EQ(clamp_backup_clock(10000000, 1000), 1000 + 604800);
  // Adding 7 days to this floor would overflow int64_t; the result must still be the floor and not
  // a wrapped number.
  EXPECT_EQ(clamp_backup_clock(5, INT64_MAX - 10), INT64_MAX - 10);
}

}  // namespace
}  // namespace tq::studio::testing

namespace tq::studio::testing {
namespace {

// A folder of the project swapped back and forth with a link to a folder
// outside while the project is listed: no listing ever names a file that
// lies outside.
TEST(ProjectWalk, AFolderSwappedForALinkMidWalkListsNothingFromOutside) {
  tq::testing::TempDir project("tq-walk");
  tq::testing::TempDir outside("tq-outside");
  const fs::path root = project.path();
  // The same folder names on both sides, so a walk that went on by path
  // after the swap would find them outside.
  for (int k = 0; k < 30; ++k) {
    const std::string folder = "d" + std::to_string(k);
    for (int i = 0; i < 4; ++i) {
      write_text(root / "sub" / folder / ("inside" + std::to_string(i)), "in");
      write_text(outside.path() / folder / ("outside" + std::to_string(i)), "out");
    }
  }
  // Starts as the link, and the exchange then gives "sub" and "swap" each other's place over and
  // over.
  fs::create_directory_symlink(outside.path(), root / "swap");
  std::atomic<bool> stop{false};
  // No ASSERT may stand between here and the join: it would return from the test, and destroying a
  // thread that was not joined ends the whole program.
  std::thread swapper([&] {
    while (!stop.load()) {
      // RENAME_EXCHANGE: at every moment "sub" is either the folder or the link.
      ::renameat2(AT_FDCWD, (root / "sub").c_str(), AT_FDCWD, (root / "swap").c_str(), RENAME_EXCHANGE);
    }
  });
  size_t outside_seen = 0;
  size_t inside_seen = 0;
  size_t walks = 0;
  size_t listed_whole = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  while (std::chrono::steady_clock::now() < until) {
    auto listed = list_project_files(root);
    ++walks;
    // A listing may fail when the folder changes under it. That is allowed; what counts is that a
    // listing that succeeds names nothing from outside.
    if (!listed.ok()) continue;
    ++listed_whole;
    for (const std::string& file : listed->files) {
      if (file.find("outside") != std::string::npos) ++outside_seen;
      if (file.find("inside") != std::string::npos) ++inside_seen;
    }
  }
  stop = true;
  // The thread uses root and stop by reference, so it must end before they go out of scope and
  // before the folders are removed.
  swapper.join();
  EXPECT_EQ(outside_seen, 0u) << listed_whole << " of " << walks << " walks listed";
  // Without this the test would also pass if no listing ever got into "sub".
  EXPECT_GT(inside_seen, 0u);
}

// Here the link is the project folder itself. The answer must be an error, since an empty list
// would look like a project without files.
TEST(ProjectWalk, ALinkedProjectFolderIsNotListed) {
  tq::testing::TempDir sites("tq-walk");
  tq::testing::TempDir outside("tq-outside");
  write_text(outside.path() / "secret.txt", "out");
  fs::create_directory_symlink(outside.path(), sites.path() / "menu");
  auto listed = list_project_files(sites.path() / "menu");
  ASSERT_FALSE(listed.ok());
  EXPECT_NE(listed.error().find("cannot read the folder"), std::string::npos) << listed.error();
}

}  // namespace
}  // namespace tq::studio::testing
