// The push's own rules through the loopback service: which names are saved,
// hidden or refused, the question before a snapshot deletes most saved
// files, a file over 2 GB, a cancel, and a snapshot number another computer
// claimed first.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "backup_service.h"
#include "studio/backup_runs.h"
#include "studio/backup_state.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::studio::testing {
namespace {

// Both computers use this id for their "menu" project, which is what makes B's pass find the
// backup that A pushed.
constexpr std::string_view kPushId = "aaaabbbbccccddddeeeeffff00001111";

// Calls push_project_backup directly, without the pull that a pass may do first, so a test sees
// the push's own answer, kRetry included. The project must already have its meta file. The default
// ceiling of UINT64_MAX leaves the storage limit out of play.
PushOutcome push(const Device& d, bool confirmed = false, uint64_t ceiling = UINT64_MAX) {
  auto store = d.store();
  const auto record = read_project_meta(d.project());
  StorageBudget budget;
  budget.deletions_confirmed = confirmed;
  budget.ceiling_bytes = ceiling;
  return push_project_backup(PushRequest{*store, store->session().vault_keys, store->session().account_id,
                                         store->session().device_id, d.project(), *record, budget, 1700000000});
}

// A hidden name and a refused name are two separate answers: a hidden one sets the flag and gives
// an empty reason, a refused one gives a reason and leaves the flag false. The table also holds
// the near misses, such as COM0.txt beside com7.txt, and two dot folders that are saved all the
// same.
TEST(PushPaths, ScreeningOfNames) {
  struct Case {
    const char* path;
    const char* reason;
    bool hidden;
  };
  const Case cases[] = {
      {"index.html", "", false},
      {".tavelquorn/transcript.json", "", false},
      {".well-known/x.txt", "", false},
      {".git/config", "", true},
      {"docs/.hidden/a.txt", "", true},
      {"COM0.txt", "", false},
      {"comics/a.html", "", false},
      {"what?.html", "this name does not work on every computer", false},
      {"a*b.html", "this name does not work on every computer", false},
      {"a|b.html", "this name does not work on every computer", false},
      {"tab\there.html", "this name does not work on every computer", false},
      {"c1\xc2\x85.html", "this name does not work on every computer", false},
      {"AUX.html", "this file name cannot be saved", false},
      {"com7.txt", "this file name cannot be saved", false},
      {"name.", "this file name cannot be saved", false},
  };
  for (const Case& c : cases) {
    // Starts at false for every case, so a flag set by one name cannot pass for the answer to the
    // next.
    bool hidden = false;
    EXPECT_EQ(screen_push_path(c.path, hidden), c.reason) << c.path;
    EXPECT_EQ(hidden, c.hidden) << c.path;
  }
  bool hidden = false;
  // The length limit lies between these two: 200 characters pass and 201 are refused, with the
  // same reason as a character that does not work everywhere.
  EXPECT_EQ(screen_push_path(std::string(200, 'a'), hidden), "");
  EXPECT_EQ(screen_push_path(std::string(201, 'a'), hidden), "this name does not work on every computer");
}

class PushRules : public BackupService {
 protected:
  // Only A gets the project here. A test that needs it on B calls new_project for B with the same
  // id.
  void SetUp() override {
    BackupService::SetUp();
    new_project(a.project(), "menu", std::string(kPushId));
  }
};

// The folder already holds what new_project wrote, and that alone is nothing to save. The answer
// is kUnchanged rather than a failure, and the service ends up without a single entry.
TEST_F(PushRules, AnEmptyOrHiddenOnlyProjectWritesNothing) {
  PushOutcome empty = push(a);
  EXPECT_EQ(empty.kind, PushOutcome::Kind::kUnchanged);
  write_text(a.project() / ".cache/one", "1");
  write_text(a.project() / ".cache/two", "2");
  PushOutcome hidden = push(a);
  EXPECT_EQ(hidden.kind, PushOutcome::Kind::kUnchanged);
  // The count is of files, not of hidden folders: two files in the one folder .cache give 2.
  EXPECT_EQ(hidden.hidden, 2u);
  EXPECT_TRUE(hidden.problems.empty());
  EXPECT_EQ(service.read("files")["entries"].size(), 0u);
}

TEST_F(PushRules, ASnapshotThatDeletesMostSavedFilesAsksFirst) {
  for (int i = 0; i < 10; ++i) write_text(a.project() / ("p" + std::to_string(i)), std::to_string(i));
  ASSERT_EQ(push(a).kind, PushOutcome::Kind::kPushed);
  // Removes p0 to p5 and leaves p6 to p9, which gives the 6 of 10 in the question and the 4 files
  // of the confirmed push.
  for (int i = 0; i < 6; ++i) std::filesystem::remove(a.project() / ("p" + std::to_string(i)));
  PushOutcome asked = push(a);
  ASSERT_EQ(asked.kind, PushOutcome::Kind::kFailed);
  EXPECT_EQ(asked.message,
            "confirm: This backup would delete 6 of the 10 files already saved. That is usually a mistake, for "
            "example a drive that is not connected. Nothing was saved.");
  // The refused push must not move the recorded state on. It stays at snapshot 1, so the confirmed
  // push below takes number 2 and no number is skipped.
  EXPECT_EQ(read_backup_state(a.project())->last, 1u);
  // Nothing in the folder has changed since the question; the confirmed flag alone lets the push
  // through.
  PushOutcome confirmed = push(a, true);
  ASSERT_EQ(confirmed.kind, PushOutcome::Kind::kPushed);
  EXPECT_EQ(confirmed.snapshot, 2u);
  EXPECT_EQ(confirmed.files, 4u);
}

// A file that is present but refused must not look like a deleted one. The new snapshot goes on
// naming the copy saved earlier, while the other edits are saved as usual.
TEST_F(PushRules, FilesThatCannotBeSavedKeepTheirSavedCopy) {
  write_text(a.project() / "index.html", "home");
  write_text(a.project() / "photo.jpg", "small photo");
  ASSERT_EQ(push(a).kind, PushOutcome::Kind::kPushed);
  // A sparse file one byte over 2 GB: refused without being read.
  {
    // O_TRUNC drops the old text first, so the length set next is made up of a hole and takes
    // almost no disk space.
    const int fd = ::open((a.project() / "photo.jpg").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    // 2 GB is 2 * 1024 * 1024 * 1024 = 2147483648 bytes, and this is that plus 1.
    ASSERT_EQ(::ftruncate(fd, 2147483649LL), 0);
    ::close(fd);
  }
  // This name was never saved, so there is no earlier copy to keep: it appears among the problems
  // but not in the count of 2 files.
  write_text(a.project() / "what?.html", "odd");
  write_text(a.project() / "index.html", "home, edited");
  PushOutcome second = push(a);
  ASSERT_EQ(second.kind, PushOutcome::Kind::kPushed) << second.message;
  EXPECT_EQ(second.problems, (std::vector<std::string>{"what?.html (this name does not work on every computer)",
                                                       "photo.jpg (over 2 GB)"}));
  EXPECT_EQ(second.files, 2u);  // index.html anew, photo.jpg as saved before
  std::filesystem::remove(a.project() / "photo.jpg");
  write_text(a.project() / "photo.jpg", "small photo");
  ASSERT_TRUE(b.store());
  // B gets the meta file and no other file, so whatever the checks below find in its folder came
  // through the pull.
  new_project(b.project(), "menu", std::string(kPushId));
  PassRecord pulled = pass(b);
  ASSERT_TRUE(pulled.pull);
  EXPECT_EQ(tq::testing::file_text(b.project() / "photo.jpg"), "small photo");
  EXPECT_EQ(tq::testing::file_text(b.project() / "index.html"), "home, edited");
}

TEST_F(PushRules, NotEnoughStorageAndCancelChangeNothing) {
  write_text(a.project() / "index.html", "home");
  // index.html holds 4 bytes and is still refused under a ceiling of 100, so more than the file's
  // own text counts against the limit.
  PushOutcome full = push(a, false, 100);
  ASSERT_EQ(full.kind, PushOutcome::Kind::kFailed);
  EXPECT_EQ(full.message,
            "Not enough storage left for this backup. Delete projects you no longer need from the Trash, or take large "
            "files out of this project, then try again.");
  // The request is made before the push starts and must still be seen by it. It belongs to the
  // project folder, and clear_backup_run takes it back after the push.
  request_backup_cancel(a.project());
  PushOutcome cancelled = push(a);
  clear_backup_run(a.project());
  ASSERT_EQ(cancelled.kind, PushOutcome::Kind::kFailed);
  EXPECT_EQ(cancelled.message, kBackupCancelled);
  // Checked after both failures, so neither the full storage nor the cancel may have left an entry
  // or moved the state on from 0.
  EXPECT_EQ(service.read("files")["entries"].size(), 0u);
  EXPECT_EQ(read_backup_state(a.project())->last, 0u);
}

// A and B both stand at snapshot 1 when B pushes number 2. A has not heard of it, tries for 2 as
// well and finds it taken, which is answered with kRetry rather than kFailed.
TEST_F(PushRules, ASnapshotNumberClaimedElsewhereMeansPullFirst) {
  write_text(a.project() / "index.html", "home");
  ASSERT_EQ(push(a).kind, PushOutcome::Kind::kPushed);
  new_project(b.project(), "menu", std::string(kPushId));
  ASSERT_TRUE(pass(b).pull);
  write_text(b.project() / "index.html", "from B");
  ASSERT_EQ(push(b).kind, PushOutcome::Kind::kPushed);
  write_text(a.project() / "index.html", "from A");
  PushOutcome behind = push(a);
  ASSERT_EQ(behind.kind, PushOutcome::Kind::kRetry);
  // This is the number that was already claimed, not the last one A saved, which is 1.
  EXPECT_EQ(behind.snapshot, 2u);
  // The pass pulls, keeps both edits and pushes snapshot 3.
  PassRecord round = pass(a);
  ASSERT_TRUE(round.pull);
  EXPECT_EQ(round.pull->conflict_copies, std::vector<std::string>{"index.conflict.html"});
  ASSERT_TRUE(round.push);
  EXPECT_EQ(round.push->kind, PushOutcome::Kind::kPushed);
  EXPECT_EQ(round.push->snapshot, 3u);
}

}  // namespace
}  // namespace tq::studio::testing

namespace tq::studio::testing {
namespace {

TEST_F(PushRules, StorageThatFailsIsTriedAgainAndThenReported) {
  for (int i = 0; i < 3; ++i) write_text(a.project() / ("p" + std::to_string(i)), "page " + std::to_string(i));
  // Two failed sends: the manifest's put is tried again and the blocks put
  // back are sent then.
  service.switches(json_literal(R"json({"files_fail_puts":2})json"));
  PushOutcome retried = push(a);
  ASSERT_EQ(retried.kind, PushOutcome::Kind::kPushed) << retried.message;
  // Failing on every try: the push fails, nothing is recorded, and the
  // next pass saves it all.
  write_text(a.project() / "p0", "page 0, edited");
  // 100 failures outlast the retries, where the 2 above did not.
  service.switches(json_literal(R"json({"files_fail_puts":100})json"));
  PushOutcome failed = push(a);
  ASSERT_EQ(failed.kind, PushOutcome::Kind::kFailed);
  EXPECT_NE(failed.message.find("storage answered 500"), std::string::npos) << failed.message;
  // The state still names snapshot 1, so p0 counts as unsaved and the next pass sends it as
  // snapshot 2.
  EXPECT_EQ(read_backup_state(a.project())->last, 1u);
  // Puts have to work again before the next pass, or it would fail in the same way.
  service.switches(json_literal(R"json({"files_fail_puts":0})json"));
  PassRecord round = pass(a);
  ASSERT_TRUE(round.push);
  EXPECT_EQ(round.push->kind, PushOutcome::Kind::kPushed);
  EXPECT_EQ(round.push->snapshot, 2u);
}

}  // namespace
}  // namespace tq::studio::testing
