// The pull's merge table through the loopback service: a backup older than
// what this computer saw, nothing to pull, nothing new, deletions here,
// files that could not be written before, the saved conversation on both
// sides, conflict copies already there, a folder where a file belongs, a
// cancel, the local copy kept in the trash before it is replaced, and an
// edit made while the pull ran. Then restoring: a project already here, an
// empty backup, and the folder name it takes.
#include <gtest/gtest.h>

#include "backup_service.h"
#include "studio/backup_restore.h"
#include "studio/backup_runs.h"
#include "studio/backup_state.h"

namespace tq::studio::testing {
namespace {

namespace fs = std::filesystem;

// SetUp pushes a project from a's folder and gives b's folder the same id but no files. Tests then
// edit either side, publish with push_a and merge with pull_b, which calls the pull directly and
// never pushes, so the backup advances only through a. The first pull leaves a base in b's saved
// state, and later pulls weigh the folder and the new snapshot against it. Times are passed in by
// hand because they name the trash folder and are saved as the clock last seen.
constexpr std::string_view kPullId = "99998888777766665555444433332222";

class PullRules : public BackupService {
 protected:
  // b's folder is left without a pull, so a test that needs a base has to call pull_b once before
  // it makes its edits.
  void SetUp() override {
    BackupService::SetUp();
    new_project(a.project(), "menu", std::string(kPullId));
    write_text(a.project() / "index.html", "home");
    write_text(a.project() / "menu.html", "soup");
    write_text(a.project() / ".tavelquorn/transcript.json", "[\"hello\"]");
    ASSERT_EQ(pass(a).push->kind, PushOutcome::Kind::kPushed);
    meta = new_project(b.project(), "menu", std::string(kPullId));
  }

  // The hook runs while the pull is under way, which lets a test change the folder in the middle
  // of it. HookedStore wraps the real store, so store is declared first and outlives it.
  PullOutcome pull_b(int64_t now = 1700000000, const std::function<void()>& during_pull = nullptr) {
    auto store = b.store();
    HookedStore hooked(*store, during_pull);
    return pull_into_folder(hooked, store->session().vault_keys, store->session().account_id, b.project(), meta, now);
  }

  // With hide_snapshots the project is still found in the index but its snapshots are not, which
  // is how a listed yet empty backup is staged.
  Result<RestoredProject, std::string> restore_b(bool hide_snapshots = false) {
    auto store = b.store();
    HookedStore through(*store, nullptr, hide_snapshots);
    return restore_project_from_backup(through, store->session().vault_keys, store->session().account_id,
                                       b.sites.path(), kPullId, 1700000100);
  }

  // Callers edit a's folder first, as anything but a real push is a failure here. The assertions
  // return only from this helper, so the calling test goes on after one fails.
  void push_a(int64_t now) {
    PassRecord round = pass(a, "menu", false, now);
    ASSERT_TRUE(round.push);
    ASSERT_EQ(round.push->kind, PushOutcome::Kind::kPushed) << round.push->message;
  }

  // The meta of b's project as SetUp created it; pull_b hands it to each pull.
  Meta meta;
};

TEST_F(PullRules, OlderBackupNothingToPullAndNothingNew) {
  BackupState seen_more;
  // The account holds one snapshot, so a folder that has seen 5 is ahead of it. The pull must
  // refuse, write no file and leave seen at 5.
  seen_more.seen = 5;
  ASSERT_TRUE(write_backup_state(b.project(), seen_more).ok());
  PullOutcome older = pull_b();
  ASSERT_EQ(older.kind, PullOutcome::Kind::kFailed);
  EXPECT_EQ(older.message, kBackupOlderThanSeen);
  EXPECT_FALSE(fs::exists(b.project() / "index.html"));
  EXPECT_EQ(read_backup_state(b.project())->seen, 5u);

  // Without clearing the state, the next pull would be refused for the same reason.
  ASSERT_TRUE(clear_backup_state(b.project()).ok());
  ASSERT_EQ(pull_b().kind, PullOutcome::Kind::kPulled);
  write_text(b.project() / "index.html", "changed here");
  BackupState state = *read_backup_state(b.project());
  // Even with last_sha blank the pull finds nothing new and leaves the local edit alone, so that
  // answer does not hang on this field.
  state.last_sha.clear();
  ASSERT_TRUE(write_backup_state(b.project(), state).ok());
  PullOutcome same = pull_b(1700000500);
  EXPECT_EQ(same.kind, PullOutcome::Kind::kUpToDate);
  EXPECT_EQ(tq::testing::file_text(b.project() / "index.html"), "changed here");
  // The clock moves forward even when the pull had nothing to do.
  EXPECT_EQ(read_backup_state(b.project())->clock_seen, 1700000500);

  // A project the account never saw: nothing to pull, the clock noted.
  const Meta unknown = new_project(b.project("other"), "other", std::string(32, 'e'));
  auto store = b.store();
  PullOutcome none = pull_into_folder(*store, store->session().vault_keys, store->session().account_id,
                                      b.project("other"), unknown, 1700000600);
  EXPECT_EQ(none.kind, PullOutcome::Kind::kNoBackup);
  EXPECT_EQ(read_backup_state(b.project("other"))->clock_seen, 1700000600);
}

TEST_F(PullRules, DeletionsHereStandUnlessTheFileCouldNotBeWrittenBefore) {
  ASSERT_EQ(pull_b().kind, PullOutcome::Kind::kPulled);
  // The base has menu.html and the backup did not change it, so its absence here reads as a
  // deletion. The next pull brings index.html only.
  fs::remove(b.project() / "menu.html");
  write_text(a.project() / "index.html", "home 2");
  push_a(1700000100);
  PullOutcome second = pull_b(1700000200);
  ASSERT_EQ(second.kind, PullOutcome::Kind::kPulled);
  EXPECT_EQ(second.report.written, std::vector<std::string>{"index.html"});
  EXPECT_FALSE(fs::exists(b.project() / "menu.html"));

  // A folder where the snapshot has a file: named, remembered, not a gap.
  fs::remove(b.project() / "index.html");
  // A directory now has the file's name, so the pull cannot put the file there and must not remove
  // the directory to make room.
  fs::create_directories(b.project() / "index.html");
  write_text(a.project() / "index.html", "home 3");
  push_a(1700000300);
  PullOutcome blocked = pull_b(1700000400);
  ASSERT_EQ(blocked.kind, PullOutcome::Kind::kPulled);
  // Unlike a block missing from the account, a blocked path does not make the merge incomplete; it
  // is kept in unrestorable instead.
  EXPECT_FALSE(blocked.report.incomplete);
  EXPECT_EQ(blocked.report.problems,
            std::vector<std::string>{"index.html (something other than a plain file is there)"});
  EXPECT_EQ(read_backup_state(b.project())->unrestorable, std::set<std::string>{"index.html"});
  // Once the folder is gone the file comes back, though the base says it
  // was there: its absence was never a deletion.
  fs::remove(b.project() / "index.html");
  // Only menu.html changes, to give the pull a new snapshot to work on. index.html is the same as
  // in the last one, so it can come back only because unrestorable remembers it.
  write_text(a.project() / "menu.html", "soup 2");
  push_a(1700000500);
  PullOutcome back = pull_b(1700000600);
  ASSERT_EQ(back.kind, PullOutcome::Kind::kPulled);
  EXPECT_EQ(tq::testing::file_text(b.project() / "index.html"), "home 3");
  // Once written, the file leaves the set; if it stayed, a later real deletion of it would be
  // undone.
  EXPECT_TRUE(read_backup_state(b.project())->unrestorable.empty());
}

TEST_F(PullRules, TheSavedConversationOnBothSides) {
  ASSERT_EQ(pull_b().kind, PullOutcome::Kind::kPulled);
  // Changed only in the backup: the local one goes to the trash first.
  write_text(a.project() / ".tavelquorn/transcript.json", "[\"hello\",\"again\"]");
  push_a(1700000100);
  PullOutcome replaced = pull_b(1700000200);
  ASSERT_EQ(replaced.kind, PullOutcome::Kind::kPulled);
  EXPECT_TRUE(replaced.report.transcript_replaced);
  // The trash folder is named after the pull's own time, and the transcript sits directly in it,
  // without the .tavelquorn part of its path.
  EXPECT_EQ(tq::testing::file_text(b.project() / ".tavelquorn/trash/1700000200/transcript.json"), "[\"hello\"]");
  // Changed on both sides: the backup's is kept beside it.
  write_text(a.project() / ".tavelquorn/transcript.json", "[\"from A\"]");
  push_a(1700000300);
  // Both sides now differ from the base the second pull left, so neither may simply replace the
  // other.
  write_text(b.project() / ".tavelquorn/transcript.json", "[\"from B\"]");
  PullOutcome both = pull_b(1700000400);
  ASSERT_EQ(both.kind, PullOutcome::Kind::kPulled);
  EXPECT_FALSE(both.report.transcript_replaced);
  // The number is the snapshot's: SetUp pushed the first and this test the second and third, hence
  // conflict-3. Other files take the first usable name instead.
  EXPECT_EQ(both.report.conflict_copies, std::vector<std::string>{".tavelquorn/transcript.conflict-3.json"});
  EXPECT_EQ(tq::testing::file_text(b.project() / ".tavelquorn/transcript.conflict-3.json"), "[\"from A\"]");
  EXPECT_EQ(tq::testing::file_text(b.project() / ".tavelquorn/transcript.json"), "[\"from B\"]");
}

TEST_F(PullRules, AConflictCopyAlreadyHoldingTheBackupIsNotWrittenAgain) {
  ASSERT_EQ(pull_b().kind, PullOutcome::Kind::kPulled);
  write_text(a.project() / "menu.html", "soup from A");
  push_a(1700000100);
  write_text(b.project() / "menu.html", "soup from B");
  // The first candidate name holds some other text and must not be overwritten, so the search
  // moves on to conflict-2, which already has exactly the backup's text.
  write_text(b.project() / "menu.conflict.html", "something else");
  write_text(b.project() / "menu.conflict-2.html", "soup from A");
  PullOutcome merged = pull_b(1700000200);
  ASSERT_EQ(merged.kind, PullOutcome::Kind::kPulled);
  // The existing copy is still reported, so the person learns of the conflict, but written stays
  // empty.
  EXPECT_EQ(merged.report.conflict_copies, std::vector<std::string>{"menu.conflict-2.html"});
  EXPECT_TRUE(merged.report.written.empty());
  EXPECT_EQ(tq::testing::file_text(b.project() / "menu.conflict.html"), "something else");
  EXPECT_EQ(tq::testing::file_text(b.project() / "menu.html"), "soup from B");
}

TEST_F(PullRules, ACancelledPullStopsBeforeWritingAnything) {
  // The request is made before the pull starts and is still honoured, so starting a pull does not
  // wipe a pending cancel.
  request_backup_cancel(b.project());
  PullOutcome cancelled = pull_b();
  ASSERT_EQ(cancelled.kind, PullOutcome::Kind::kFailed);
  EXPECT_EQ(cancelled.message, kBackupCancelled);
  EXPECT_FALSE(fs::exists(b.project() / "index.html"));
  EXPECT_FALSE(fs::exists(b.project() / "menu.html"));
  // seen stays at 0, so the snapshot does not count as pulled and a later pull will still find it
  // new.
  EXPECT_EQ(read_backup_state(b.project())->seen, 0u);
}

TEST_F(PullRules, AFileChangedOnlyInTheBackupGoesToTheTrashBeforeItIsReplaced) {
  ASSERT_EQ(pull_b().kind, PullOutcome::Kind::kPulled);
  // b's copy still equals the base, "home", so the change is one-sided and the backup's text may
  // take its place.
  write_text(a.project() / "index.html", "home 2");
  push_a(1700000100);
  PullOutcome replaced = pull_b(1700000200);
  ASSERT_EQ(replaced.kind, PullOutcome::Kind::kPulled);
  EXPECT_EQ(replaced.report.written, std::vector<std::string>{"index.html"});
  EXPECT_EQ(tq::testing::file_text(b.project() / "index.html"), "home 2");
  // The replaced text remains available under the time of the pull that replaced it.
  EXPECT_EQ(tq::testing::file_text(b.project() / ".tavelquorn/trash/1700000200/index.html"), "home");
}

TEST_F(PullRules, AnEditMadeWhileThePullRanIsKeptAndTheBackupsCopyWrittenBeside) {
  ASSERT_EQ(pull_b().kind, PullOutcome::Kind::kPulled);
  write_text(a.project() / "index.html", "home 2");
  push_a(1700000100);
  // When the pull begins, index.html still matches the base and would simply be replaced. The hook
  // changes it before the write, so the pull has to look at the file again just then and treat it
  // as a conflict.
  PullOutcome merged = pull_b(1700000200, [&] { write_text(b.project() / "index.html", "typed meanwhile"); });
  ASSERT_EQ(merged.kind, PullOutcome::Kind::kPulled);
  EXPECT_TRUE(merged.report.written.empty());
  EXPECT_EQ(merged.report.conflict_copies, std::vector<std::string>{"index.conflict.html"});
  EXPECT_EQ(tq::testing::file_text(b.project() / "index.html"), "typed meanwhile");
  EXPECT_EQ(tq::testing::file_text(b.project() / "index.conflict.html"), "home 2");
  // Nothing was replaced, so nothing may be put in the trash either.
  EXPECT_FALSE(fs::exists(b.project() / ".tavelquorn/trash/1700000200/index.html"));
}

TEST_F(PullRules, ARestoreRefusesAProjectAlreadyHereAndAnEmptyBackup) {
  // Renaming keeps the id in the folder's meta. The restore looks for that id among the folders,
  // not for the name menu, and so still finds the project.
  fs::rename(b.project(), b.project("old-menu"));
  auto here = restore_b();
  ASSERT_FALSE(here.ok());
  EXPECT_EQ(here.error(), "This project is already on this computer, in the folder old-menu.");
  EXPECT_FALSE(fs::exists(b.project()));

  // The project has to go first, or the restore would stop at the same check and never reach the
  // empty backup.
  fs::remove_all(b.project("old-menu"));
  auto nothing = restore_b(true);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), "That backup is empty.");
  // The failed restore leaves no half-made folder behind.
  EXPECT_TRUE(fs::is_empty(b.sites.path()));
}

TEST_F(PullRules, ARestoreTakesTheFirstFreeNumberedName) {
  struct Case {
    std::vector<std::string> taken;
    std::string chosen;
  };
  // SetUp's folder carries the same id, so every restore below would be refused while it exists.
  fs::remove_all(b.project());
  // The last case shows that gaps are filled: menu is taken, menu-2 is free and is chosen,
  // although menu-3 exists.
  for (const Case& c : {Case{{}, "menu"}, Case{{"menu"}, "menu-2"}, Case{{"menu", "menu-2"}, "menu-3"},
                        Case{{"menu", "menu-3"}, "menu-2"}}) {
    // These folders are empty and have no meta, so they only occupy a name and are not mistaken
    // for the project.
    for (const std::string& name : c.taken) fs::create_directories(b.project(name));
    auto restored = restore_b();
    ASSERT_TRUE(restored.ok()) << c.chosen << ": " << restored.error();
    EXPECT_EQ(restored->folder_name, c.chosen);
    EXPECT_EQ(tq::testing::file_text(b.project(c.chosen) / "menu.html"), "soup");
    // The slug follows the folder chosen: restored into menu-2, the project no longer has the slug
    // menu it was backed up with.
    EXPECT_EQ(read_project_meta(b.project(c.chosen))->slug, c.chosen);
    // The restored project must go before the next case, which would otherwise find it already
    // here, and the occupied names must not carry over.
    for (const fs::path& entry : fs::directory_iterator(b.sites.path())) fs::remove_all(entry);
  }
}

}  // namespace
}  // namespace tq::studio::testing
