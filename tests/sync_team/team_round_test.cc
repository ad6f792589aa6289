// The team round's own rules and sharing a partition: nothing is asked of
// the service without a vault key, the share key is published only when
// something is listed or shared, a partition missing from two listings in a
// row stops being shared here (and the organisation's log cache goes with
// its organisation), and the refusals of sharing.
#include "sync_team/team_fixture.h"

#include "account/device_keys.h"
#include "account/service_call.h"
#include "account/vault_keys.h"
#include "common/file_contents.h"
#include "common/temp_dir.h"
#include "sync/partition_sharing.h"
#include "sync/sync_state.h"
#include "sync/sync_store.h"
#include "sync_team/shared_partition_sync.h"

namespace tq::sync_team::testing {
namespace {

using TeamRound = TeamPair;

// Adds one for a request whose path contains the needle as a substring, so a longer path or one
// with a query string counts as well. The count runs from the start of the service, not from the
// last call.
size_t requests_to(const AccountService& service, const std::string& needle) {
  size_t n = 0;
  for (const Json& r : service.requests()) n += r["path"].get<std::string>().find(needle) != std::string::npos;
  return n;
}

TEST_F(TeamRound, NoVaultKeyMeansNoRequestAndNothingListedPublishesNothing) {
  // Taken after SetUp has joined both accounts and written the log, so the comparison below sees
  // just what the round itself sends.
  const size_t before = service.requests().size();
  {
    account::Account a = member.open();
    // An empty key set replaces the vault key the fixture gave this member. The account is still
    // listed in the organisation, so the missing key is the one reason left for the round to do
    // nothing.
    ASSERT_TRUE(account::save_vault_keys(a, {}).ok());
    auto report = sync_teams(a, *member.shared);
    ASSERT_TRUE(report.ok());
    // Comparing the serialized forms checks the whole written report against an untouched one,
    // instead of field by field.
    EXPECT_EQ(report->serialize(), state::TeamReport{}.serialize());
  }
  EXPECT_EQ(service.requests().size(), before);

  // A third account in no organisation, with nothing shared.
  TeamComputer loner{ulid('L')};
  // Joined, but given no membership through the service's control call as SetUp does for the other
  // two, so its listing has no organisation.
  loner.member.join(service);
  loner.open_store(clock, embedder);
  account::Account a = loner.open();
  auto report = sync_teams(a, *loner.shared);
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->orgs, 0u);
  // This covers the whole test so far. It can be zero because the one earlier round ran without a
  // vault key and published nothing either.
  EXPECT_EQ(requests_to(service, "/v1/share-keys"), 0u);
}

TEST_F(TeamRound, APartitionMissingFromTwoListingsIsUnsharedHere) {
  share_with_member();
  round(member);
  // The hold ends when the lambda returns. That matters because round() works on the same store
  // between these checks.
  auto shared_here = [&] {
    engine::HeldStoreGuard held = member.hold();
    bool shared = false;
    sync::with_journal_state(*held, [&](sync::JournalSyncState& s) { shared = s.meta.shared.contains(partition); });
    return shared;
  };
  ASSERT_TRUE(shared_here());
  {
    account::Account a = member.open();
    auto keys = account::require_device_keys(a);
    ASSERT_TRUE(keys.ok());
    // The member leaves through a signed request of its own. Nothing is written to the
    // organisation's log and nothing changes in the store, so the rounds below learn of it from
    // the listing alone.
    ASSERT_TRUE(account::signed_call(a, *keys, "POST", "/v1/orgs/" + org + "/leave", nullptr).ok());
  }
  const auto cache = account::teams_file_path(member.member.computer.dir.path(), org);
  // Checked before the rounds, since the later check that the cache is gone would pass for a file
  // that was never there.
  ASSERT_TRUE(std::filesystem::exists(cache));
  // First miss: the partition stays shared and omitted.json records 1 for it. A single incomplete
  // listing therefore doesn't end the sharing.
  round(member);
  EXPECT_TRUE(shared_here());
  EXPECT_EQ(tq::testing::file_text(member.member.computer.dir.path() / "teams" / "omitted.json"),
            "{\"" + partition + "\":1}");
  // Second miss in a row: the partition stops being shared, and its count is dropped, which leaves
  // an empty object in the file instead of a 2.
  round(member);
  EXPECT_FALSE(shared_here());
  {
    engine::HeldStoreGuard held = member.hold();
    // The store keeps an explicit mark that the partition was unshared, beyond its absence from
    // the journal's shared map.
    EXPECT_TRUE(sync::is_partition_unshared(*held, partition));
  }
  EXPECT_FALSE(std::filesystem::exists(cache));
  EXPECT_EQ(tq::testing::file_text(member.member.computer.dir.path() / "teams" / "omitted.json"), "{}");
}

TEST_F(TeamRound, SharingRefusesWhatCannotBeShared) {
  // A shareable partition exists, so the refusals below come from the names asked for and not from
  // an empty store.
  owner.with_hand([&](sync::testing::StoreHand hand) { hand.partition(partition_n, "shared notes"); });
  const size_t before = service.requests().size();
  struct Case {
    TeamComputer* who;
    std::string partition;
    std::string text;
  };
  const std::vector<Case> cases = {
      {&owner, "unsorted", "The default partition can't be shared. Make a named partition and share that."},
      {&owner, "no such notes", "No active partition named no such notes."},
  };
  for (const Case& k : cases) {
    account::Account a = k.who->open();
    auto shared = share_partition(a, *k.who->shared, org, k.partition, k.partition);
    ASSERT_FALSE(shared.ok()) << k.partition;
    EXPECT_EQ(shared.error().display(), k.text);
  }
  // Both refusals are decided on this computer, before a request goes out.
  EXPECT_EQ(service.requests().size(), before);

  // The owner adds the partition to the log and holds key version 1.
  account::Account o = owner.open();
  auto shared = share_partition(o, *owner.shared, org, "shared notes", "shared notes");
  ASSERT_TRUE(shared.ok()) << shared.error().display();
  account::OrgContext context;
  // Read back from the service, so the checks look at what was really logged and not at what the
  // sharing call reported.
  auto state = account::fetch_org_log(o, org, context);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(current_pk_version(*state, partition), 1);
  // No grant entry was written for the owner: sharing the partition is enough to give its creator
  // write access.
  EXPECT_EQ(state->access_for(partition, owner.id()), "write");
}

TEST_F(TeamRound, AReaderSharesALoggedPartitionReadOnlyAndOthersAreRefused) {
  owner.with_hand([&](sync::testing::StoreHand hand) { hand.partition(partition_n, "shared notes"); });
  account::Account o = owner.open();
  ASSERT_TRUE(share_partition(o, *owner.shared, org, "shared notes", "shared notes").ok());
  // The same key number gives this local partition the id the log already lists, though the name
  // differs. Access is looked up by that id, which is why sharing it is refused until a grant
  // exists.
  member.with_hand([&](sync::testing::StoreHand hand) { hand.partition(partition_n, "team notes"); });
  account::Account m = member.open();
  auto refused = share_partition(m, *member.shared, org, "team notes", "team notes");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "You don't have access to that shared partition.");

  owner_writes("grant", partition + " " + member.id() + " read");
  // This time the partition is named by its id; the call accepts either form.
  auto shared = share_partition(m, *member.shared, org, partition, "team notes");
  ASSERT_TRUE(shared.ok()) << shared.error().display();
  engine::HeldStoreGuard held = member.hold();
  std::optional<state::SharedMeta> meta;
  sync::with_journal_state(*held, [&](sync::JournalSyncState& s) { meta = s.meta.shared.at(partition); });
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->org_id, org);
  // Follows from the "read" grant above; the local partition was made by the member itself, yet it
  // is registered as read only.
  EXPECT_TRUE(meta->read_only);
}

TEST_F(TeamRound, APartitionIdThatIsNoUlidIsRefusedBeforeTheStoreSeesIt) {
  share_with_member();
  service.switches({{"detail_extra", {{org, {{"partitions", Json::array({{{"id", "../../x"},
                                                                         {"name", "odd"},
                                                                         {"my_access", "write"},
                                                                         {"grants", Json::array()}}})}}}}}});
  // The log gives no access to an id it never listed, so the round passes
  // the item over; a pass handed such an id refuses it before any step.
  state::TeamReport report = round(member);
  // Zero even though the member holds a grant on the real partition, because the switched-in list
  // takes the place of the real one in the organisation's detail.
  EXPECT_EQ(report.partitions, 0u);
  account::Account a = member.open();
  account::OrgContext context;
  // The direct call gets a genuine, verified log state and a valid organisation id, so the
  // malformed partition id is the one thing it can refuse.
  auto state = account::fetch_org_log(a, org, context);
  ASSERT_TRUE(state.ok());
  state::TeamReport direct;
  SharedPartitionTask task;
  task.org_id = org;
  task.partition_id = "../../x";
  auto refused = sync_shared_partition(a, *member.shared, task, *state, context, direct);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "The partition id from the server is malformed.");
  engine::HeldStoreGuard held = member.hold();
  // Neither the round nor the direct call may leave a journal entry under the malformed id.
  sync::with_journal_state(*held, [&](sync::JournalSyncState& s) { EXPECT_FALSE(s.meta.shared.contains("../../x")); });
}

TEST_F(TeamRound, ALocalPartitionOfTheSameIdThatAnotherAccountCreatedIsNotSynced) {
  share_with_member();
  // Made before the member's first round, so the id is already taken locally when the shared
  // partition is first listed.
  member.with_hand([&](sync::testing::StoreHand hand) { hand.partition(partition_n, "my own notes"); });
  state::TeamReport report = round(member);
  EXPECT_EQ(report.partitions, 1u);
  // The clash is reported by id in not_synced and not as an error, and the partition still counts
  // as listed. An explicit share_partition call does adopt a local partition of the same id; a
  // round must not, or private notes would join the shared log.
  EXPECT_EQ(report.not_synced, std::vector<std::string>{partition});
  EXPECT_TRUE(report.errors.empty()) << report.errors.front();
  engine::HeldStoreGuard held = member.hold();
  sync::with_journal_state(*held, [&](sync::JournalSyncState& s) { EXPECT_FALSE(s.meta.shared.contains(partition)); });
}

}  // namespace
}  // namespace tq::sync_team::testing
