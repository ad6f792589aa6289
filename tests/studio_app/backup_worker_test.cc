// When the background worker's pass finds work, on a clock the test moves:
// the switch and the sign-in first, a running build task, and the due
// rules of queued and recently backed-up projects.
#include <gtest/gtest.h>

#include "studio/project_meta.h"
#include "studio_app/backup_worker.h"
#include "studio_fixture.h"

namespace tq::studio_app {
namespace {

using testing::StudioTest;

class WorkerPass : public StudioTest {
 protected:
  void SetUp() override {
    studio::Meta meta;
    meta.name = "Menu";
    meta.slug = "menu";
    ASSERT_TRUE(studio::write_project_meta(sites.path() / "menu", meta).ok());
  }
  void sign_in() { testing::write_text(account.path() / "account.json", R"({"account_id":"acct"})"); }
  MonoTime at(int64_t seconds) { return MonoTime(std::chrono::seconds(seconds)); }
};

TEST_F(WorkerPass, TheSwitchTheSignInAndABuildTaskComeFirst) {
  testing::write_text(account.path() / "studio_backup.json", R"({"on":false})");
  EXPECT_EQ(run_backup_pass(*studio), 900u);
  EXPECT_EQ(studio->backup_status.value.code, "off");
  testing::write_text(account.path() / "studio_backup.json", R"({"on":true})");
  EXPECT_EQ(run_backup_pass(*studio), 900u);
  EXPECT_EQ(studio->backup_status.value.code, "sign_in");
  sign_in();
  studio->task_running = true;
  EXPECT_EQ(run_backup_pass(*studio), 30u);
  EXPECT_EQ(studio->backup_status.value.code, "sign_in");
}

TEST_F(WorkerPass, AQueuedProjectWaitsTwoMinutesAndTenSinceItsLastRun) {
  sign_in();
  clock_seconds = 10000;
  studio->index_step_at.value = at(10000);
  studio->backup_last_run.value["menu"] = at(9700);  // 300 s ago
  studio->backup_queue.value["menu"] = at(9900);     // 100 s ago
  EXPECT_EQ(run_backup_pass(*studio), 60u);
  EXPECT_EQ(studio->backup_status.value.code, "idle");
  studio->backup_queue.value.clear();
  EXPECT_EQ(run_backup_pass(*studio), 900u);
  // Due: queued 200 s ago and last run 600 s ago; the account then fails to
  // open (no account here), which is a wait, not an account problem.
  clock_seconds = 10300;
  studio->index_step_at.value = at(10300);
  studio->backup_queue.value["menu"] = at(10100);
  EXPECT_EQ(run_backup_pass(*studio), 300u);
  EXPECT_EQ(studio->backup_status.value.code, "waiting");
  // A held project is skipped and is not due.
  studio->backup_held.value.insert("menu");
  studio->backup_last_run.value.clear();
  EXPECT_EQ(run_backup_pass(*studio), 900u);
}

TEST(WorkerCodes, AccountProblemsByTheirWords) {
  EXPECT_EQ(backup_error_code("Not enough storage left for this backup."), "storage_full");
  EXPECT_EQ(backup_error_code("Sign in again from the menu"), "sign_in");
  EXPECT_EQ(backup_error_code("No account is signed in."), "sign_in");
  EXPECT_EQ(backup_error_code("Not signed in."), "");
}

}  // namespace
}  // namespace tq::studio_app
