// What the member's computer refuses in a shared partition's log, one
// altered member of the owner's signed row at a time (nothing of it is
// applied and the cursor stays, so the honest row is taken afterwards), a
// false base target (the entries passed over for it are taken later), a
// service that says the partition is not writable, and an append another
// writer won.
#include "sync_team/team_fixture.h"

#include "account/device_keys.h"
#include "crypto/base64url.h"
#include "sync_frames/sync_entry.h"
#include "sync_team/shared_entries.h"

namespace tq::sync_team::testing {
namespace {

class SharedLog : public TeamPair {
 protected:
  void SetUp() override {
    TeamPair::SetUp();
    share_with_member();
    round(member);
    ASSERT_EQ(round(owner).pushed_entries, 1u);
  }
  static std::string flip(std::string text) {
    text[3] = text[3] == 'A' ? 'B' : 'A';
    return text;
  }
  // The row with `set` changed, signed again by `author`'s computer and its
  // hash made anew, so that the checks after the signature's are reached.
  Json resigned(Json row, const Json& set, const TeamComputer& author) const {
    row.update(set);
    auto entry = sync_frames::parse_shared_entry(row);
    EXPECT_TRUE(entry) << row.dump();
    if (!entry) return row;
    account::Account a = author.open();
    auto keys = account::require_device_keys(a);
    EXPECT_TRUE(keys.ok());
    if (!keys.ok()) return row;
    const crypto::Signature64 signature =
        keys->signing.sign(crypto::bytes_of(sync_frames::shared_entry_signing_text(*entry, org, partition)));
    entry->signature.assign(signature.begin(), signature.end());
    row["signature"] = crypto::encode_base64url(entry->signature);
    row["hash"] = crypto::encode_base64url(sync_frames::shared_entry_hash(*entry, org, partition));
    return row;
  }
  std::string storage_url(const std::string& sha) const {
    return service.base() + "/team-storage/" + sha + "?sig=teamtoken0";
  }
  // The org log position of the owner's newest entry and its hash.
  std::pair<int64_t, std::string> owner_org_head() {
    account::Account a = owner.open();
    account::OrgContext context;
    auto state = account::fetch_org_log(a, org, context);
    EXPECT_TRUE(state.ok());
    if (!state.ok()) return {0, ""};
    return {state->seq, crypto::encode_base64url(state->head)};
  }
  // Every case edits entry `seq` as served, and must stop `reader`'s pull
  // with its message, applying nothing; the honest row is taken afterwards.
  void expect_refusals(TeamComputer& reader, int64_t seq, uint64_t memory,
                       const std::vector<std::pair<Json, std::string>>& cases) {
    for (const auto& [set, message] : cases) {
      service.switches({{"shared_row_edit", {{"seq", seq}, {"set", set}}}});
      const state::TeamReport report = round(reader);
      ASSERT_EQ(report.errors.size(), 1u) << set.dump();
      EXPECT_EQ(report.errors[0], "Team / " + partition + ": " + message) << set.dump();
      EXPECT_EQ(report.pulled_entries, 0u);
      EXPECT_FALSE(reader.live(memory));
    }
    service.switches(Json::object());
    EXPECT_EQ(round(reader).pulled_entries, 1u);
    EXPECT_TRUE(reader.live(memory));
  }
};

TEST_F(SharedLog, AnAlteredRowIsRefusedWithItsReason) {
  const Json row = shared_log()[0];
  const std::string zeros = crypto::encode_base64url(crypto::Digest32{});
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"prev_hash", flip(zeros)}}, "doesn't continue the history this computer has."},
      {{{"org_seq", 2}}, "names an org log this computer doesn't have."},
      {{{"org_hash", zeros}}, "names an org log this computer doesn't have."},
      {{{"author_account", ulid('C')}}, "is by someone without write access at the time."},
      {{{"pk_version", 2}}, "uses a partition key the log wasn't on."},
      {{{"author_roster_seq", 9}}, "names a roster head its author doesn't have."},
      {{{"author_device", member.member.computer.device.id()}}, "is from a device that wasn't its author's."},
      {{{"signature", flip(row["signature"].get<std::string>())}}, "has a bad signature."},
      {{{"bytes", row["bytes"].get<int64_t>() + 1}}, "has a bad signature."},
      {{{"hash", zeros}}, "hash doesn't match its contents."},
  };
  for (const auto& [set, reason] : cases) {
    service.switches({{"shared_row_edit", {{"seq", 1}, {"set", set}}}});
    const state::TeamReport report = round(member);
    ASSERT_EQ(report.errors.size(), 1u) << set.dump();
    EXPECT_EQ(report.errors[0], "Team / " + partition + ": Shared entry 1 " + reason) << set.dump();
    EXPECT_EQ(report.pulled_entries, 0u);
    EXPECT_FALSE(member.live(1));
  }
  service.switches(Json::object());
  EXPECT_EQ(round(member).pulled_entries, 1u);
  EXPECT_TRUE(member.live(1));
}

// Rows signed again by their author: what the signature cannot vouch for.
TEST_F(SharedLog, ASignedRowOfAnUnknownKindOrAnotherBatchIsRefused) {
  const Json row = shared_log()[0];
  expect_refusals(member, 1, 1,
                  {
                      {resigned(row, {{"kind", "other"}}, owner), "Shared entry 1 has an unknown kind."},
                      {resigned(row, {{"blob_sha256", std::string(64, 'a')}}, owner),
                       "Shared batch 1 doesn't match its signed hash."},
                  });
}

TEST_F(SharedLog, AMembersEntryCarryingTheOwnersBatchIsRefused) {
  round(member);
  member.with_hand([&](sync::testing::StoreHand hand) { hand.memory(2, memory_in(2, "the member's")); });
  ASSERT_EQ(round(member).pushed_entries, 1u);
  const Json log = shared_log();
  const Json owners = log[0];
  const Json set = resigned(log[1],
                            {{"blob_sha256", owners["blob_sha256"]}, {"bytes", owners["bytes"]},
                             {"url", storage_url(owners["blob_sha256"].get<std::string>())}},
                            member);
  expect_refusals(owner, 2, 2, {{set, "Shared batch 2 names a different author or key than its entry."}});
}

// The checks that need an entry before: the member took entry 1, and the
// owner's entry 2 is served changed.
TEST_F(SharedLog, AnEntryGoingBackOnTheOneBeforeIsRefused) {
  ASSERT_EQ(round(member).pulled_entries, 1u);
  const Json first = shared_log()[0];
  ASSERT_GE(first["org_seq"].get<int64_t>(), 2);
  ASSERT_EQ(first["author_roster_seq"], 1);
  owner.with_hand([&](sync::testing::StoreHand hand) { hand.memory(2, memory_in(2, "second")); });
  ASSERT_EQ(round(owner).pushed_entries, 1u);

  account::Account a = owner.open();
  account::OrgContext context;
  auto state = account::fetch_org_log(a, org, context);
  ASSERT_TRUE(state.ok());
  const std::string genesis_hash = crypto::encode_base64url(state->entry_hashes[0]);

  // A third member granted the partition and then losing it: an entry
  // dated after that, still under key version 1, could be its work.
  const account::Digest32 other_identity{9};
  owner_writes("member", account::member_entry_payload(ulid('C'), "member", other_identity));
  owner_writes("grant", partition + " " + ulid('C') + " read");
  owner_writes("grant", partition + " " + ulid('C') + " none");
  const auto [lost_at, lost_hash] = owner_org_head();

  expect_refusals(member, 2, 2,
                  {
                      {{{"org_seq", 1}, {"org_hash", genesis_hash}},
                       "Shared entry 2 names an older org log head than the entry before it."},
                      {{{"author_roster_seq", 0}},
                       "Shared entry 2 names an older device list of its author than an earlier entry did. "
                       "Not applying it."},
                      {{{"org_seq", lost_at}, {"org_hash", lost_hash}},
                       "Shared entry 2 was written after someone lost access, under the key they still had."},
                  });
}

// Write access comes only through the log's members, so this check stands
// behind the access check: a state that gives access to an account it
// does not list still never reaches that account's roster.
TEST_F(SharedLog, AnAuthorTheStateDoesNotListIsRefused) {
  account::Account a = member.open();
  account::OrgContext context;
  auto state = account::fetch_org_log(a, org, context);
  ASSERT_TRUE(state.ok());
  state->members.erase(owner.id());
  const Json row = shared_log()[0];
  const auto entry = sync_frames::parse_shared_entry(row);
  ASSERT_TRUE(entry);
  auto checked = check_shared_entry(a, org, partition, *state, context, SharedChain{}, AuthorRosters{}, *entry, row,
                                    false, PartitionKeys{});
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().display(), "Shared entry 1 is by someone the org log never added.");
}

TEST_F(SharedLog, ABaseTargetThatIsNoBaseStopsThePull) {
  owner.with_hand([&](sync::testing::StoreHand hand) { hand.memory(2, memory_in(2, "second")); });
  ASSERT_EQ(round(owner).pushed_entries, 1u);
  owner.with_hand([&](sync::testing::StoreHand hand) { hand.memory(3, memory_in(3, "third")); });
  ASSERT_EQ(round(owner).pushed_entries, 1u);
  ASSERT_EQ(shared_log().size(), 3u);
  service.switches({{"shared_head", {{"latest_base_seq", 3}}}});
  const state::TeamReport refused = round(member);
  ASSERT_EQ(refused.errors.size(), 1u);
  EXPECT_EQ(refused.errors[0],
            "Team / " + partition + ": The server pointed at shared entry 3 as a base, but it isn't one.");
  // Entries 1 and 2 were verified and passed over without their batches.
  EXPECT_FALSE(member.live(1));
  EXPECT_FALSE(member.live(2));
  EXPECT_FALSE(member.live(3));

  // The cursor stayed before them, so the honest head brings all three.
  service.switches(Json::object());
  const state::TeamReport honest = round(member);
  EXPECT_TRUE(honest.errors.empty()) << honest.errors.front();
  EXPECT_EQ(honest.pulled_entries, 3u);
  for (uint64_t n : {1, 2, 3}) EXPECT_TRUE(member.live(n)) << n;
}

TEST_F(SharedLog, AnUnwritablePartitionSendsNothingAndAnAppendLostTo409WaitsARound) {
  round(member);
  member.with_hand([&](sync::testing::StoreHand hand) { hand.memory(2, memory_in(2, "written while shut")); });
  service.switches({{"shared_unwritable", true}});
  state::TeamReport shut = round(member);
  EXPECT_TRUE(shut.errors.empty()) << shut.errors.front();
  EXPECT_EQ(shut.pushed_entries, 0u);
  EXPECT_EQ(shared_log().size(), 1u);

  service.switches({{"shared_conflicts", 1}});
  state::TeamReport lost = round(member);
  EXPECT_TRUE(lost.errors.empty()) << lost.errors.front();
  EXPECT_EQ(lost.pushed_entries, 0u);
  service.switches(Json::object());
  EXPECT_EQ(round(member).pushed_entries, 1u);
  EXPECT_EQ(shared_log().size(), 2u);
  EXPECT_EQ(round(owner).pulled_entries, 1u);
  EXPECT_TRUE(owner.live(2));
}

}  // namespace
}  // namespace tq::sync_team::testing
