// The synced-keys pass between two computers of one account through the
// loopback service: a key saved on the computer that sends arrives on the
// other; a different value that was never synced there is a conflict and
// stays local; a key made local-only is withdrawn; a stream that keeps
// moving ends the run after five attempts with its state still saved; and
// no entry carries a key's name or value in the clear.
#include <gtest/gtest.h>

#include "account/user_key_list.h"
#include "account/user_key_sending.h"
#include "account/user_keys.h"
#include "common/file_contents.h"
#include "sync_accounts.h"
#include "sync_client/synced_user_keys.h"

namespace tq::sync_client::testing {
namespace {

constexpr char kName[] = "OPENAI_API_KEY";

// Each helper opens the account or the key store afresh from the computer's folder, so a test sees
// what a run left on disk, not what an earlier object still holds in memory.
class SyncedUserKeys : public SyncAccounts {
 protected:
  // A failed run is recorded as a test failure and gives a null Json, so the caller's checks on
  // the report's fields fail as well instead of reading an error.
  Json run(Computer& c) {
    account::Account account = c.open();
    auto report = run_key_sync(account, c.dir.path());
    EXPECT_TRUE(report.ok()) << report.error();
    return report.ok() ? *report : Json();
  }
  // Hands the error back unjudged, for a test that expects the run to fail.
  Result<Json, std::string> run_raw(Computer& c) {
    account::Account account = c.open();
    return run_key_sync(account, c.dir.path());
  }
  // The ASSERT leaves only this helper: after a failed save the calling test still goes on.
  void save(Computer& c, const std::string& name, const std::string& value) {
    account::UserKeys keys = account::UserKeys::open(c.dir.path());
    ASSERT_TRUE(keys.store_value(name, crypto::bytes_of(value), account::LocalChoice::kKeep).ok());
  }
  // An absent key and a failed read both give nullopt, but only the failed read is also recorded
  // as a test failure.
  std::optional<std::string> value(Computer& c, const std::string& name) {
    account::UserKeys keys = account::UserKeys::open(c.dir.path());
    auto read = keys.value(name);
    EXPECT_TRUE(read.ok());
    if (!read.ok() || !*read) return std::nullopt;
    return crypto::text_of((*read)->view());
  }
  // Also false when no key of that name is saved, so a check for false proves something only next
  // to a check that the key is there.
  bool local_only(Computer& c, const std::string& name) {
    for (const auto& saved : account::load_user_keys_or_empty(c.dir.path()).saved) {
      if (saved.name == name) return saved.local_only;
    }
    return false;
  }
  Json files_log() { return service.read("files")["logs"][kAccount]; }
};

TEST_F(SyncedUserKeys, AKeySavedOnTheSendingComputerArrivesOnTheOther) {
  ASSERT_TRUE(account::save_send_keys_choice(a.dir.path(), true).ok());
  save(a, kName, "sk-first-value");
  const Json pushed = run(a);
  EXPECT_EQ(pushed["pushed"], 1);
  EXPECT_EQ(pushed["send_held"], false);

  const Json pulled = run(b);
  EXPECT_EQ(pulled["pulled"], 1);
  // B never chose to send, so its own sending is held, yet it still pulls: the choice governs one
  // direction only.
  EXPECT_EQ(pulled["send_held"], true);
  EXPECT_EQ(value(b, kName), "sk-first-value");

  // Nothing in the stream names the key or shows its value.
  const std::string stream = files_log().dump();
  EXPECT_EQ(stream.find(kName), std::string::npos);
  EXPECT_EQ(stream.find("sk-first"), std::string::npos);
  EXPECT_EQ(service.read("sync").dump().find("sk-first"), std::string::npos);

  // A second run on either side changes nothing.
  EXPECT_EQ(run(a)["pushed"], 0);
  EXPECT_EQ(run(b)["pulled"], 0);
}

TEST_F(SyncedUserKeys, AValueChangedOnTheSendingComputerReplacesTheSyncedOne) {
  ASSERT_TRUE(account::save_send_keys_choice(a.dir.path(), true).ok());
  save(a, kName, "sk-first-value");
  run(a);
  // B has to take the first value from the stream before the second is saved. Its copy then counts
  // as synced, and a different value replaces it instead of becoming a conflict.
  ASSERT_EQ(run(b)["pulled"], 1);
  save(a, kName, "sk-second-value");
  EXPECT_EQ(run(a)["pushed"], 1);
  EXPECT_EQ(run(b)["pulled"], 1);
  EXPECT_EQ(value(b, kName), "sk-second-value");
  EXPECT_FALSE(local_only(b, kName));
}

TEST_F(SyncedUserKeys, ADifferentValueNeverSyncedHereIsAConflictAndStaysLocal) {
  ASSERT_TRUE(account::save_send_keys_choice(a.dir.path(), true).ok());
  save(a, kName, "sk-from-a");
  run(a);
  // Saved before B's first run, so B has no record of ever having synced this name when it meets
  // A's value.
  save(b, kName, "sk-from-b");
  const Json report = run(b);
  EXPECT_EQ(report["conflicts"], 1);
  EXPECT_EQ(value(b, kName), "sk-from-b");
  EXPECT_TRUE(local_only(b, kName));
}

TEST_F(SyncedUserKeys, AKeyMadeLocalOnlyIsWithdrawnFromTheStream) {
  ASSERT_TRUE(account::save_send_keys_choice(a.dir.path(), true).ok());
  save(a, kName, "sk-first-value");
  run(a);
  ASSERT_TRUE(account::set_saved_local_only(a.dir.path(), kName, true).ok());
  EXPECT_EQ(run(a)["withdrawn"], 1);
  // This local hides the `log` whose vault_key the last test uses.
  const Json log = files_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["op"], "delete");
  // The delete has to carry the same id as the entry that added the key, since that is what ties
  // the two together.
  EXPECT_EQ(log[1]["project_id"], log[0]["project_id"]);
}

TEST_F(SyncedUserKeys, AStreamThatKeepsMovingEndsTheRunAfterFiveAttemptsWithTheStateSaved) {
  ASSERT_TRUE(account::save_send_keys_choice(a.dir.path(), true).ok());
  save(a, kName, "sk-first-value");
  // Five refusals are used up by the five attempts of one run, so the run at the end of the test
  // meets none and pushes.
  service.switches({{"files_conflicts", 5}});
  auto failed = run_raw(a);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Other computers kept saving at the same moment. Try again in a moment.");
  EXPECT_TRUE(std::filesystem::exists(a.dir.path() / "synced-keys.json"));
  // The account may have no log at all after five refused appends, hence the empty array as
  // default.
  EXPECT_EQ(service.read("files")["logs"].value(kAccount, Json::array()).size(), 0u);

  // The sixth append goes through on the next run.
  EXPECT_EQ(run(a)["pushed"], 1);
}

TEST_F(SyncedUserKeys, AStateOfAnotherAccountIsStartedOverAndSendingTurnedOff) {
  ASSERT_TRUE(account::save_send_keys_choice(a.dir.path(), true).ok());
  state::synced_keys::State other;
  other.account = "01J000000000000000000OTHER";
  other.salt = "00112233445566778899aabbccddeeff";
  // No key is saved on A in this test, so this tracked entry is the only trace of the name, and an
  // empty map afterwards shows it was dropped.
  other.keys[kName] = state::synced_keys::Tracked{"key-00", 9, "0011223344556677", 0, true};
  ASSERT_TRUE(state::synced_keys::save_state_file(a.dir.path(), other).ok());
  const Json report = run(a);
  EXPECT_EQ(report["send_held"], true);
  EXPECT_FALSE(account::send_keys_chosen(a.dir.path()));
  const state::synced_keys::State now = state::synced_keys::load_state_file(a.dir.path());
  EXPECT_EQ(now.account, kAccount);
  // Starting over replaces the account and clears the tracked keys but keeps the salt.
  EXPECT_EQ(now.salt, other.salt);
  EXPECT_TRUE(now.keys.empty());
}

TEST_F(SyncedUserKeys, AKeyPushedWithinFiveSecondsOfItsSaveIsTrackedUntilItSettles) {
  ASSERT_TRUE(account::save_send_keys_choice(a.dir.path(), true).ok());
  save(a, kName, "sk-first-value");
  uint64_t saved_at = 0;
  for (const auto& saved : account::load_user_keys_or_empty(a.dir.path()).saved) {
    if (saved.name == kName) saved_at = saved.saved_at;
  }
  // Zero is what the state records for a key not yet settled, so a zero here would make the two
  // checks below indistinguishable.
  ASSERT_NE(saved_at, 0u);

  account::Account account = a.open();
  auto identity = load_sync_identity(account);
  ASSERT_TRUE(identity.ok()) << identity.error().display();
  const sync_frames::HeldKeys held{{1, log.vault_key(1)}};
  const account::VaultKey current{log.vault_key(1), 1};
  account::UserKeys keys = account::UserKeys::open(a.dir.path());
  uint64_t now = saved_at + 1;
  // The clock lambda captures `now` by reference, so assigning `now` later moves the time that the
  // same inputs report, without any waiting.
  const KeyPassInputs in{*identity, keys, held, current, a.device.id(), a.dir.path(), [&] { return now; }};

  auto first = update_synced_keys_state(in);
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(first->pushed, 1u);
  // One second after the save the key is pushed, but its save time is left at 0, so a later pass
  // looks at it again.
  EXPECT_EQ(state::synced_keys::load_state_file(a.dir.path()).keys.at(kName).saved_at, 0u);

  now = saved_at + 10;
  auto settled = update_synced_keys_state(in);
  ASSERT_TRUE(settled.ok());
  EXPECT_EQ(settled->pushed, 0u);
  // Ten seconds after the save the pass records the real save time and pushes nothing, so the log
  // still holds the single entry.
  EXPECT_EQ(state::synced_keys::load_state_file(a.dir.path()).keys.at(kName).saved_at, saved_at);
  EXPECT_EQ(files_log().size(), 1u);
}

}  // namespace
}  // namespace tq::sync_client::testing
