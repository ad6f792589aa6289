// What the member's computer refuses in a shared partition's log, one
// altered member of the owner's signed row at a time (nothing of it is
// applied and the cursor stays, so the honest row is taken afterwards), a
// false base target (the entries passed over for it are taken later), a
// service that says the partition is not writable, and an append another
// writer won.
#include "sync_team/team_fixture.h"

#include "crypto/base64url.h"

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
