// The round's gates and what stops it: a folder without an account and a
// computer not yet active are skipped before any request; a team pass that
// fails leaves one error and the personal stream still runs; a failing
// store step ends the round before the synced-keys pass; a failing
// synced-keys pass still completes the round.
#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "engine/engine_test_util.h"
#include "sync_accounts.h"
#include "sync_client/sync_round.h"

namespace tq::sync_client::testing {
namespace {

class SyncRound : public SyncAccounts {
 protected:
  tq::testing::TempDir store_dir_;
  engine::SharedStore store_{engine::testing::open_or_die(store_dir_.path())};
};

TEST_F(SyncRound, ClosedGatesSkipTheRoundBeforeAnyRequest) {
  tq::testing::TempDir empty;
  const RoundOutcome nobody = run_sync_round(store_, empty.path(), default_round_steps());
  EXPECT_EQ(nobody.kind, RoundOutcome::Kind::kSkipped);
  EXPECT_EQ(nobody.text, "not signed in");

  account::Account pending = b.open();
  pending.state.device_state = "pending";
  ASSERT_TRUE(account::save_account(pending).ok());
  const size_t before = service.requests().size();
  const RoundOutcome inactive = run_sync_round(store_, b.dir.path(), default_round_steps());
  EXPECT_EQ(inactive.kind, RoundOutcome::Kind::kSkipped);
  EXPECT_EQ(inactive.text, "this computer is not active on the vault yet");
  EXPECT_EQ(service.requests().size(), before);
}

TEST_F(SyncRound, AFailedTeamPassIsOneErrorAndTheRoundGoesOn) {
  RoundSteps steps = default_round_steps();
  steps.team = [](account::Account&, engine::SharedStore&) -> Result<state::TeamReport, account::AccountError> {
    return make_err(account::AccountError::message("the organisations could not be listed"));
  };
  steps.keys = [](account::Account&, const std::filesystem::path&) -> Result<Json, std::string> {
    return make_err(std::string("keys are resting"));
  };
  const RoundOutcome round = run_sync_round(store_, a.dir.path(), steps);
  ASSERT_EQ(round.kind, RoundOutcome::Kind::kCompleted) << round.text;
  ASSERT_TRUE(round.team);
  EXPECT_EQ(round.team->errors, std::vector<std::string>{"the organisations could not be listed"});
  EXPECT_EQ(round.team->orgs, 0u);
  EXPECT_FALSE(round.report.keys);
  EXPECT_EQ(round.report.keys_error, "keys are resting");
  EXPECT_EQ(round.report.serialize().dump().find("\"keys\":"), std::string::npos);
}

TEST_F(SyncRound, AFailingStoreStepEndsTheRoundBeforeTheKeys) {
  RoundSteps steps = default_round_steps();
  steps.collect_pending = [](engine::Store&, uint64_t) -> Result<std::optional<sync::PendingUpload>, account::AccountError> {
    return make_err(account::AccountError::state("the journal could not be read"));
  };
  bool keys_ran = false;
  steps.keys = [&](account::Account&, const std::filesystem::path&) -> Result<Json, std::string> {
    keys_ran = true;
    return Json::object();
  };
  const RoundOutcome round = run_sync_round(store_, a.dir.path(), steps);
  EXPECT_EQ(round.kind, RoundOutcome::Kind::kFailed);
  EXPECT_EQ(round.text, "couldn't read or write the account state: the journal could not be read");
  EXPECT_FALSE(keys_ran);
}

}  // namespace
}  // namespace tq::sync_client::testing
