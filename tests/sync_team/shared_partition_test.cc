// A partition shared between two accounts of one organisation through the
// loopback account service, end to end: the owner shares it (key version 1
// logged and wrapped), grants the member write access, and the two stores
// trade memories through the partition's signed log; the member is then
// removed, and the owner's next round rotates the key, wraps it to nobody
// else, and seals what follows under the new version. A tombstone a writer
// sends for a key this computer never saw leaves no trace here.
#include <set>

#include "account/roster_fetch.h"
#include "account/vault_keys.h"
#include "account/vault_rotate.h"
#include "crypto/x25519.h"
#include "sync_team/team_fixture.h"
#include "sync_team/team_files.h"

namespace tq::sync_team::testing {
namespace {

using engine::testing::key_n;

using SharedPartition = TeamPair;

TEST_F(SharedPartition, MembersTradeMemoriesAndARemovalRotatesTheKey) {
  share_with_member();
  EXPECT_EQ(wrapped_accounts(1), std::set<std::string>{owner.id()});

  // The member registers the partition and publishes its share key; the
  // owner then wraps the key to it and uploads the partition as a base.
  state::TeamReport first = round(member);
  EXPECT_EQ(first.orgs, 1u);
  EXPECT_EQ(first.partitions, 1u);
  EXPECT_TRUE(first.errors.empty()) << first.errors.front();
  state::TeamReport owner_first = round(owner);
  EXPECT_TRUE(owner_first.errors.empty()) << owner_first.errors.front();
  EXPECT_EQ(owner_first.wraps_made, 1u);
  EXPECT_EQ(owner_first.pushed_entries, 1u);
  EXPECT_EQ(wrapped_accounts(1), (std::set<std::string>{owner.id(), member.id()}));
  ASSERT_EQ(shared_log().size(), 1u);
  EXPECT_EQ(shared_log()[0]["kind"], "base");

  state::TeamReport pulled = round(member);
  EXPECT_TRUE(pulled.errors.empty()) << pulled.errors.front();
  EXPECT_EQ(pulled.pulled_entries, 1u);
  EXPECT_GE(pulled.applied_ops, 2u);  // the partition and its memory
  EXPECT_TRUE(member.live(1));

  // The member writes into the partition; the owner receives it.
  member.with_hand([&](sync::testing::StoreHand hand) { hand.memory(2, memory_in(2, "deploys freeze on Fridays")); });
  EXPECT_EQ(round(member).pushed_entries, 1u);
  state::TeamReport back = round(owner);
  EXPECT_EQ(back.pulled_entries, 1u);
  EXPECT_TRUE(owner.live(2));
  {
    engine::HeldStoreGuard held = owner.hold();
    const auto body = sync::testing::StoreHand{*held}.body(2);
    ASSERT_TRUE(body);
    const auto author = engine::decode_author_section(body->sections);
    ASSERT_TRUE(author && author->account);
    EXPECT_EQ(*author->account, member.id());
  }

  // The member is removed: the owner's next round makes key version 2,
  // wraps it only to the owner, and seals the next batch under it.
  owner_writes("member", account::member_entry_payload(member.id(), "removed", member.member.identity));
  owner.with_hand([&](sync::testing::StoreHand hand) { hand.memory(3, memory_in(3, "the new office code is 4711")); });
  state::TeamReport rotated = round(owner);
  EXPECT_TRUE(rotated.errors.empty()) << rotated.errors.front();
  EXPECT_EQ(rotated.keys_rotated, 1u);
  EXPECT_EQ(rotated.pushed_entries, 1u);
  EXPECT_EQ(wrapped_accounts(2), std::set<std::string>{owner.id()});
  const Json log = shared_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2]["pk_version"], 2);

  // The removed member learns nothing more.
  state::TeamReport after = round(member);
  EXPECT_EQ(after.pulled_entries, 0u);
  EXPECT_FALSE(member.known(3));

  // A second round of the owner has nothing to rotate or send.
  state::TeamReport quiet = round(owner);
  EXPECT_EQ(quiet.keys_rotated, 0u);
  EXPECT_EQ(quiet.pushed_entries, 0u);
}

TEST_F(SharedPartition, ATombstoneForAKeyNeverSeenHereLeavesNoPlaceholder) {
  share_with_member();
  round(member);
  round(owner);
  round(member);
  // Key 5 exists only on the member's computer, and is forgotten there
  // before it ever travels: only its tombstone goes up.
  member.with_hand([&](sync::testing::StoreHand hand) {
    hand.memory(5, memory_in(5, "a draft nobody else saw"));
    hand.forget(5, clock.now ? *clock.now : 0);
  });
  EXPECT_EQ(round(member).pushed_entries, 1u);
  state::TeamReport pulled = round(owner);
  EXPECT_EQ(pulled.pulled_entries, 1u);
  EXPECT_EQ(pulled.applied_ops, 0u);
  EXPECT_FALSE(owner.known(5));
}

TEST_F(SharedPartition, AMemberRemovingADeviceRotatesTheKeyAndWaitsForItsVaultKey) {
  share_with_member();
  round(member);
  ASSERT_EQ(round(owner).wraps_made, 1u);
  ASSERT_EQ(load_team_state(owner.open(), org).at(partition),
            (state::RemovalWatch{1, {{owner.id(), 0}, {member.id(), 0}}}));

  // The member adds a second computer and removes it again.
  add_and_remove_a_computer(member);
  state::TeamReport rotated = round(owner);
  EXPECT_TRUE(rotated.errors.empty()) << rotated.errors.front();
  EXPECT_EQ(rotated.keys_rotated, 1u);
  // The member's vault key predates the removal: no wrap until it rotates.
  EXPECT_EQ(rotated.wraps_made, 0u);
  EXPECT_EQ(wrapped_accounts(2), std::set<std::string>{owner.id()});
  EXPECT_EQ(load_team_state(owner.open(), org).at(partition),
            (state::RemovalWatch{2, {{owner.id(), 0}, {member.id(), 3}}}));
  EXPECT_EQ(round(owner).keys_rotated, 0u);
}

// A removed member still holds the old key and can sign entries dated
// before its removal. One the owner reads late, but that was there before
// the owner read the history to its end knowing of the removal, is taken;
// one that turns up after that is refused (the service here shows it late,
// as a removed member's late append would appear).
TEST_F(SharedPartition, AnEntryDatedBeforeItsAuthorsRemovalIsRefusedOnceTheRemovalWasSeen) {
  share_with_member();
  round(member);
  ASSERT_EQ(round(owner).pushed_entries, 1u);
  ASSERT_EQ(round(member).pulled_entries, 1u);
  member.with_hand([&](sync::testing::StoreHand hand) { hand.memory(2, memory_in(2, "read late")); });
  ASSERT_EQ(round(member).pushed_entries, 1u);
  service.switches({{"shared_held_back", 3}});
  member.with_hand([&](sync::testing::StoreHand hand) { hand.memory(3, memory_in(3, "shown late")); });
  ASSERT_EQ(round(member).pushed_entries, 1u);

  owner_writes("member", account::member_entry_payload(member.id(), "removed", member.member.identity));
  const state::TeamReport late = round(owner);
  EXPECT_TRUE(late.errors.empty()) << late.errors.front();
  EXPECT_EQ(late.keys_rotated, 1u);
  EXPECT_EQ(late.pulled_entries, 1u);
  EXPECT_TRUE(owner.live(2));

  service.switches(Json::object());
  const state::TeamReport refused = round(owner);
  ASSERT_EQ(refused.errors.size(), 1u);
  EXPECT_EQ(refused.errors[0], "Team / " + partition +
                                   ": Shared entry 3 is dated before its author lost write access but came after "
                                   "that. Not applying it.");
  EXPECT_EQ(refused.pulled_entries, 0u);
  EXPECT_FALSE(owner.known(3));
}

// The computer this account removed still holds its newest vault key, so
// the new partition key's own wrap must be sealed to a vault key made after
// the removal, even when no personal upload has rotated it yet.
TEST_F(SharedPartition, RemovingOneOfThisAccountsComputersRotatesTheVaultKeyBeforeItsOwnWrap) {
  share_with_member();
  round(member);
  ASSERT_EQ(round(owner).wraps_made, 1u);
  {
    account::Account a = owner.open();
    ASSERT_TRUE(account::save_recovery_pub(a, crypto::x25519_public(crypto::random_secret32())).ok());
  }
  add_and_remove_a_computer(owner);

  state::TeamReport rotated = round(owner);
  EXPECT_TRUE(rotated.errors.empty()) << rotated.errors.front();
  EXPECT_EQ(rotated.keys_rotated, 1u);
  std::set<int> own_wrap_versions;
  const Json wraps = team_state()["wraps"][org + "/" + partition];
  for (const Json& w : wraps) {
    if (w["pk_version"] == 2 && w["account"] == owner.id()) own_wrap_versions.insert(w["key_version"].get<int>());
  }
  EXPECT_EQ(own_wrap_versions, std::set<int>{2});
  account::Account a = owner.open();
  auto roster = account::account_roster(a);
  ASSERT_TRUE(roster.ok()) << roster.error().display();
  EXPECT_FALSE(roster->removal_pending);
}

// The member runs another model, so a memory it receives is embedded again
// there; a model worker that fails once must not cost the memory.
class SharedPartitionOtherModel : public TeamPair {
 protected:
  SharedPartitionOtherModel() {
    member_embedder = std::make_shared<sync::testing::FlakyEmbedder>(engine::testing::kWidth,
                                                                     engine::testing::test_model_id(0xB0));
  }
};

TEST_F(SharedPartitionOtherModel, AnEmbedderFailureStopsThePullAndTheNextRoundAppliesTheEntry) {
  share_with_member();
  round(member);
  ASSERT_EQ(round(owner).pushed_entries, 1u);
  member_embedder->failures = 1;
  state::TeamReport failed = round(member);
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_NE(failed.errors[0].find("applying shared entry: embedding failed: the model worker stopped"),
            std::string::npos)
      << failed.errors[0];
  EXPECT_EQ(failed.pulled_entries, 0u);
  EXPECT_FALSE(member.live(1));

  state::TeamReport again = round(member);
  EXPECT_TRUE(again.errors.empty()) << again.errors.front();
  EXPECT_EQ(again.pulled_entries, 1u);
  EXPECT_TRUE(member.live(1));
}

}  // namespace
}  // namespace tq::sync_team::testing
