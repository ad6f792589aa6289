// The backup queue, the project claims and the stop of a running backup.
#include <gtest/gtest.h>

#include "studio/backup_runs.h"
#include "common/file_contents.h"
#include "studio_app/trash_commands.h"
#include "studio_fixture.h"

namespace tq::studio_app {
namespace {

using testing::StudioTest;

// Exercises the studio object's backup bookkeeping, its project claims and the move of a deleted
// project, using the fixture's hand-set clock, pause counter and temporary sites folder. Queued,
// held, confirmed and last-run state sit in separate containers keyed by slug, so the tests seed
// them directly and check how one call changes several. Waits show up as counted pauses.
class BackupQueue : public StudioTest {};

TEST_F(BackupQueue, UrgentQueuingFreesAHeldProjectForAConfirmedRun) {
  studio->queue_backup("", true);
  EXPECT_TRUE(studio->backup_queue.value.empty());
  studio->backup_held.value.insert("menu");
  studio->queue_backup("menu", false);
  EXPECT_TRUE(studio->backup_held.value.contains("menu"));
  EXPECT_FALSE(studio->backup_confirmed.value.contains("menu"));
  clock_seconds = 2000;
  studio->queue_backup("menu", true);
  EXPECT_FALSE(studio->backup_held.value.contains("menu"));
  EXPECT_TRUE(studio->backup_confirmed.value.contains("menu"));
  EXPECT_EQ(studio->backup_queue.value.at("menu"), MonoTime(std::chrono::seconds(2000)));
  studio->backup_last_run.value["menu"] = MonoTime();
  studio->drop_from_backup_queue("menu");
  EXPECT_TRUE(studio->backup_queue.value.empty());
  EXPECT_TRUE(studio->backup_last_run.value.empty());
  EXPECT_TRUE(studio->backup_confirmed.value.empty());
}

TEST_F(BackupQueue, ASecondClaimOfOneKeyIsRefusedUntilTheFirstEnds) {
  {
    auto first = studio->claim_project("dir:menu");
    ASSERT_TRUE(first.ok());
    auto second = studio->claim_project("dir:menu");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), kProjectBusy);
    // The whole string is the key, prefix included, so "id:menu" doesn't collide with the held
    // "dir:menu".
    EXPECT_TRUE(studio->claim_project("id:menu").ok());
    auto waited = studio->claim_project_waiting("dir:menu", 5);
    EXPECT_FALSE(waited.ok());
    // A limit of 5 gives four pauses, so the last refusal isn't followed by another wait.
    EXPECT_EQ(pauses.load(), 4);
  }
  // The claim lives in the returned temporary, which dies at the end of this statement; the next
  // line relies on that.
  EXPECT_TRUE(studio->claim_project("dir:menu").ok());
  EXPECT_FALSE(studio->is_claimed("dir:menu"));
}

TEST_F(BackupQueue, StoppingABackupAsksTheRunAndWaitsAtMostThirtyPolls) {
  studio->cancel_backup_and_wait("menu");
  EXPECT_EQ(pauses.load(), 0);
  // Nothing here ever resets this value, so the wait runs to its full limit.
  studio->running_backup.value = "menu";
  studio->cancel_backup_and_wait("menu");
  EXPECT_EQ(pauses.load(), 30);
  EXPECT_TRUE(studio::backup_cancel_requested(sites.path() / "menu"));
  // The request outlives the wait, so it has to be cleared by hand.
  studio::clear_backup_run(sites.path() / "menu");
}

TEST_F(BackupQueue, ADeletedProjectNeverReplacesOneDeletedInTheSameSecond) {
  for (int i = 0; i < 3; ++i) {
    testing::write_text(sites.path() / "menu/index.html", "version " + std::to_string(i));
    // An empty folder is the risky case, because a POSIX rename replaces one without an error. The
    // third move must therefore skip .3 and take .4.
    if (i == 2) std::filesystem::create_directories(sites.path() / "_deleted/menu-99.3");
    auto moved = move_to_deleted(sites.path(), "menu", 99);
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(moved->filename(), i == 0 ? "menu-99" : i == 1 ? "menu-99.2" : "menu-99.4");
  }
  EXPECT_TRUE(std::filesystem::is_empty(sites.path() / "_deleted/menu-99.3"));
  EXPECT_EQ(tq::testing::file_text(sites.path() / "_deleted/menu-99/index.html"), "version 0");
}

TEST_F(BackupQueue, ADeletedProjectNeverFollowsALinkedDeletedFolder) {
  tq::testing::TempDir elsewhere{"tq-elsewhere"};
  testing::write_text(sites.path() / "menu/index.html", "mine");
  std::filesystem::create_directory_symlink(elsewhere.path(), sites.path() / "_deleted");
  auto moved = move_to_deleted(sites.path(), "menu", 99);
  ASSERT_FALSE(moved.ok());
  EXPECT_NE(moved.error().find("is a link"), std::string::npos) << moved.error();
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  EXPECT_EQ(tq::testing::file_text(sites.path() / "menu/index.html"), "mine");
}

}  // namespace
}  // namespace tq::studio_app
