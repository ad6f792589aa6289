// The round's gates and what stops it: a folder without an account and a
// computer not yet active are skipped before any request; a team pass that
// fails leaves one error and the personal stream still runs; a failing
// store step ends the round before the synced-keys pass; a failing
// synced-keys pass still completes the round. The windows of batches
// collected and sealed ahead: stopped midway by a failed upload or another
// computer appending first, they lose no memory and send no later window.
// The position the pushes moved is saved once, however the round ends; a
// crash before that save loses nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <sstream>

#include "common/temp_dir.h"
#include "engine/engine_test_util.h"
#include "engine/open_store.h"
#include "state/sync_meta.h"
#include "state/synced_keys.h"
#include "sync/outgoing_ops.h"
#include "sync/sync_enable.h"
#include "sync/sync_state.h"
#include "account/roster.h"
#include "sync_accounts.h"
#include "sync_client/sync_round.h"
#include "workers/worker_pool.h"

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

// A computer whose roster showed it removed says so, and asks nothing.
TEST_F(SyncRound, ARemovedComputerSkipsTheRoundSayingItWasRemoved) {
  account::Account removed = b.open();
  removed.state.device_state = "revoked";
  ASSERT_TRUE(account::save_account(removed).ok());
  const size_t before = service.requests().size();
  const RoundOutcome outcome = run_sync_round(store_, b.dir.path(), default_round_steps());
  EXPECT_EQ(outcome.kind, RoundOutcome::Kind::kSkipped);
  EXPECT_EQ(outcome.text, account::kRemovedComputerMessage);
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

std::unique_ptr<engine::SharedStore> open_synced(const std::filesystem::path& dir) {
  engine::StoreEnvironment env = engine::default_environment();
  env.open_sync_state = sync::sync_state_opener();
  auto opened = engine::open_store(dir, engine::testing::fixed_embedder(), env);
  if (!opened.ok()) ADD_FAILURE() << opened.error().to_string();
  return std::make_unique<engine::SharedStore>(std::move(opened).value());
}

// Rounds until one moves nothing more; the operations pushed.
uint64_t rounds_until_idle(engine::SharedStore& store, const std::filesystem::path& folder, const RoundSteps& steps) {
  uint64_t pushed = 0;
  for (int n = 0; n < 20; ++n) {
    const RoundOutcome round = run_sync_round(store, folder, steps);
    EXPECT_EQ(round.kind, RoundOutcome::Kind::kCompleted) << round.text;
    pushed += round.report.pushed_ops;
    if (round.kind != RoundOutcome::Kind::kCompleted ||
        (round.report.pushed_entries == 0 && round.report.pulled_entries == 0))
      return pushed;
  }
  ADD_FAILURE() << "the rounds never settled";
  return pushed;
}

// The round's own steps, with batches cut to three memories each.
RoundSteps three_at_a_time() {
  RoundSteps steps = default_round_steps();
  steps.collect_pending = [](engine::Store& store, uint64_t after)
      -> Result<std::optional<sync::PendingUpload>, account::AccountError> {
    auto batch = sync::pending_sync_batch(store, std::nullopt, after, 3);
    if (!batch.ok()) return make_err(account::AccountError::state(batch.error().to_string()));
    if (batch->ops.empty()) return std::optional<sync::PendingUpload>();
    return std::optional<sync::PendingUpload>(
        sync::PendingUpload{std::move(batch->ops), "ops", batch->upto, batch->more});
  };
  return steps;
}

// `after` runs with the number of pushes so far once each push is recorded.
void after_each_push(RoundSteps& steps, std::function<void(size_t)> after) {
  steps.record_pushed_head = [record = steps.record_pushed_head, after = std::move(after), pushes = size_t{0}](
                                 account::Account& account, engine::Store& store, sync::SyncPosition& position,
                                 const sync::PendingUpload& upload, const sync::PushedHead& head) mutable {
    auto recorded = record(account, store, position, upload, head);
    after(++pushes);
    return recorded;
  };
}

// A synced store holding memories 1 to count, its journal seeded from them.
std::unique_ptr<engine::SharedStore> synced_with_memories(const std::filesystem::path& dir, uint64_t count) {
  std::unique_ptr<engine::SharedStore> store = open_synced(dir);
  engine::HeldStoreGuard held = store->blocking_write_as(engine::HolderKind::named("test"));
  engine::testing::remember_range(held.store(), 1, count);
  EXPECT_TRUE(sync::ensure_sync(held.store(), true).ok());
  return store;
}

// The requests of one method whose paths start so, among requests [from,
// to).
size_t requests_to(const Json& requests, size_t from, size_t to, std::string_view method,
                   std::string_view path_start) {
  size_t n = 0;
  for (size_t i = from; i < to; ++i) {
    const std::string path = requests[i]["path"].get<std::string>();
    if (requests[i]["method"] == method && path.starts_with(path_start)) ++n;
  }
  return n;
}

// The entry the store's saved cursor names (0 for none), as the file on
// disk holds it.
int64_t saved_cursor_seq(const std::filesystem::path& store_dir) {
  std::ifstream in(store_dir / "sync_meta.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto meta = state::read_sync_meta_json(text.str());
  if (!meta.ok()) {
    ADD_FAILURE() << "sync_meta.json does not read";
    return -1;
  }
  return meta->cursor ? meta->cursor->seq : 0;
}

// Each turn's pull fetches and verifies the roster once, the receipt of
// vault keys included; the turn's sealing ahead and its upload use that one
// instead of fetching it again.
TEST_F(SyncRound, EachTurnOfThePersonalStreamFetchesTheRosterOnce) {
  tq::testing::TempDir dir_a;
  const std::unique_ptr<engine::SharedStore> store_a = synced_with_memories(dir_a.path(), 3 * 7);
  RoundSteps steps = three_at_a_time();
  steps.keys = [](account::Account&, const std::filesystem::path&) -> Result<Json, std::string> {
    return Json::object();
  };
  const size_t before = service.requests().size();
  const RoundOutcome round = run_sync_round(*store_a, a.dir.path(), steps);
  ASSERT_EQ(round.kind, RoundOutcome::Kind::kCompleted) << round.text;
  EXPECT_EQ(round.report.pushed_entries, 7u);
  const Json requests = service.requests();
  const size_t pulls = requests_to(requests, before, requests.size(), "GET", "/v1/sync/entries?");
  EXPECT_EQ(pulls, 8u);
  EXPECT_EQ(requests_to(requests, before, requests.size(), "GET", "/v1/roster"), pulls);
}

// A removal the turn's pull saw is acted on before anything is sealed: the
// vault key rotates first, and every batch goes out under the new version,
// which the removed computer never held.
TEST_F(SyncRound, ARemovalThePullSawRotatesTheVaultKeyBeforeTheUpload) {
  Computer c;
  service.register_device(kAccount, c.device);
  log.push(log.add(a.device, c.device, 1));
  service.append_roster(kAccount, log.entries().back());
  log.push(log.remove(a.device, c.device, 1));
  service.append_roster(kAccount, log.entries().back());

  tq::testing::TempDir dir_a;
  const std::unique_ptr<engine::SharedStore> store_a = synced_with_memories(dir_a.path(), 3 * 4);
  const RoundOutcome round = run_sync_round(*store_a, a.dir.path(), three_at_a_time());
  ASSERT_EQ(round.kind, RoundOutcome::Kind::kCompleted) << round.text;
  EXPECT_EQ(round.report.pushed_entries, 4u);
  EXPECT_EQ(service.read("state")["rotates_arrived"], 1);
  const Json entries = service.read("sync-logs")["logs"][kAccount];
  ASSERT_EQ(entries.size(), 4u);
  for (const Json& entry : entries) EXPECT_EQ(entry["key_version"], 2) << entry.dump();
}

struct StoppedWindow {
  const char* name;
  Json switches;
  bool round_fails;
};

void PrintTo(const StoppedWindow& stop, std::ostream* os) { *os << stop.name; }

class SyncRoundWindows : public SyncRound, public ::testing::WithParamInterface<StoppedWindow> {};

// Batches of three memories, so that a round goes out in several windows
// of batches, each collected and sealed while the window before it is
// uploaded. The push after the first window's and one more stops the
// window it is in: an upload the storage refuses ends the round with
// nothing more appended; another computer appending first makes the round
// collect again. Either way every memory reaches B, and A then has nothing
// left to send.
TEST_P(SyncRoundWindows, AWindowStoppedMidwayLosesNothingAndSendsNoLaterBatch) {
  const StoppedWindow& c = GetParam();
  tq::testing::TempDir dir_a, dir_b;
  const size_t batches_per_window = workers::WorkerPool::shared().parallelism();
  const uint64_t memories = 3 * (3 * batches_per_window + 2);
  const std::unique_ptr<engine::SharedStore> store_a = synced_with_memories(dir_a.path(), memories);
  const size_t stop_after = std::min<size_t>(batches_per_window + 1, kRoundTurns - 10);

  RoundSteps steps = three_at_a_time();
  after_each_push(steps, [&](size_t pushes) {
    if (pushes == stop_after) service.switches(c.switches);
  });
  const RoundOutcome first = run_sync_round(*store_a, a.dir.path(), steps);
  if (c.round_fails) {
    ASSERT_EQ(first.kind, RoundOutcome::Kind::kFailed);
    EXPECT_NE(first.text.find("Uploading a sync batch failed"), std::string::npos) << first.text;
    EXPECT_EQ(service.read("sync-logs")["logs"][kAccount].size(), stop_after);
    service.switches(Json::object());
  } else {
    EXPECT_EQ(first.kind, RoundOutcome::Kind::kCompleted) << first.text;
  }
  EXPECT_EQ(saved_cursor_seq(dir_a.path()), static_cast<int64_t>(service.read("sync-logs")["logs"][kAccount].size()))
      << "the round saved the position its pushes reached, however it ended";
  rounds_until_idle(*store_a, a.dir.path(), steps);
  EXPECT_EQ(rounds_until_idle(*store_a, a.dir.path(), steps), 0u);

  const std::unique_ptr<engine::SharedStore> store_b = open_synced(dir_b.path());
  rounds_until_idle(*store_b, b.dir.path(), default_round_steps());
  engine::HeldStoreGuard held = store_b->blocking_write_as(engine::HolderKind::named("test"));
  EXPECT_EQ(held->properties().live_entries, memories);
}

// A process killed after some pushes of a round, before the round saved
// its position: the files as the kill left them (the store folder and the
// seen record) are opened again. The open reseeds, the pull takes this
// computer's own entries after the saved cursor, and every memory reaches B
// with nothing left to send.
TEST_F(SyncRound, AKillAfterPushesBeforeThePositionIsSavedLosesNothing) {
  tq::testing::TempDir dir_a, killed, dir_b;
  constexpr uint64_t kMemories = 3 * 5;
  std::unique_ptr<engine::SharedStore> store_a = synced_with_memories(dir_a.path(), kMemories);
  const std::filesystem::path killed_a = killed.path() / "a";
  std::optional<state::Seen> seen_at_kill;
  RoundSteps steps = three_at_a_time();
  after_each_push(steps, [&](size_t pushes) {
    if (pushes != 3) return;
    std::filesystem::copy(dir_a.path(), killed_a, std::filesystem::copy_options::recursive);
    seen_at_kill = state::load_seen_file(a.dir.path());
  });
  const RoundOutcome first = run_sync_round(*store_a, a.dir.path(), steps);
  ASSERT_EQ(first.kind, RoundOutcome::Kind::kCompleted) << first.text;
  ASSERT_EQ(first.report.pushed_entries, 5u);
  ASSERT_TRUE(std::filesystem::exists(killed_a / "sync_meta.json"));
  store_a.reset();
  if (seen_at_kill) {
    ASSERT_TRUE(state::save_seen_file(a.dir.path(), *seen_at_kill).ok());
  } else {
    std::filesystem::remove(a.dir.path() / "sync_seen.json");
  }

  store_a = open_synced(killed_a);
  const RoundOutcome after = run_sync_round(*store_a, a.dir.path(), three_at_a_time());
  ASSERT_EQ(after.kind, RoundOutcome::Kind::kCompleted) << after.text;
  EXPECT_GE(after.report.pulled_entries, 3u) << "its own entries after the saved cursor come back";
  rounds_until_idle(*store_a, a.dir.path(), three_at_a_time());
  EXPECT_EQ(rounds_until_idle(*store_a, a.dir.path(), three_at_a_time()), 0u);
  {
    engine::HeldStoreGuard held = store_a->blocking_write_as(engine::HolderKind::named("test"));
    EXPECT_EQ(held->properties().live_entries, kMemories);
  }

  const std::unique_ptr<engine::SharedStore> store_b = open_synced(dir_b.path());
  rounds_until_idle(*store_b, b.dir.path(), default_round_steps());
  engine::HeldStoreGuard held = store_b->blocking_write_as(engine::HolderKind::named("test"));
  EXPECT_EQ(held->properties().live_entries, kMemories);
}

INSTANTIATE_TEST_SUITE_P(Stops, SyncRoundWindows,
                         ::testing::Values(StoppedWindow{"refused_upload", {{"storage_put_status", 503}}, true},
                                           StoppedWindow{"conflict", {{"sync_conflicts", 1}}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tq::sync_client::testing
