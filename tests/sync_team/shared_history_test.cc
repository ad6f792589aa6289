// The shared history as the service may change it: a log the service
// forgot starts over on both computers (the old first entry retired), and
// the retired history served again later is refused even though every
// entry of it checks out. Keys: a wrap that opens to another key than the
// log names is dropped on the service and replaced by a good one; a wrap of
// a version the log does not list yet stays, unused.
#include "sync_team/team_fixture.h"

#include "account/device_keys.h"
#include "account/key_wraps.h"
#include "account/service_call.h"
#include "crypto/base64url.h"
#include "sync_team/partition_keys.h"

namespace tq::sync_team::testing {
namespace {

class SharedHistory : public TeamPair {
 protected:
  void SetUp() override {
    TeamPair::SetUp();
    share_with_member();
  }
  void reset_log(const Json& entries = Json::array()) {
    service.control("shared-reset", {{"org", org}, {"partition", partition}, {"entries", entries}});
  }
  // A wrap of a random key to `to`'s share key of vault key version 1,
  // posted by the owner.
  void post_stray_wrap(TeamComputer& to, int32_t pk_version) {
    const account::PartitionKey stray = account::new_partition_key(pk_version);
    const auto share_pub = account::share_agree_public(to.member.log.vault_keys().at(1));
    auto blob = account::wrap_partition_key(stray, org, partition, to.id(), 1, share_pub);
    ASSERT_TRUE(blob.ok());
    account::Account a = owner.open();
    const auto keys = account::require_device_keys(a);
    ASSERT_TRUE(keys.ok());
    const Json body{{"pk_version", pk_version},
                    {"wraps", Json::array({{{"account", to.id()}, {"key_version", 1},
                                            {"blob", crypto::encode_base64url(*blob)}}})}};
    auto posted = account::signed_call(a, *keys, "POST",
                                       "/v1/orgs/" + org + "/partitions/" + partition + "/wraps", &body);
    ASSERT_TRUE(posted.ok()) << posted.error().display();
  }
  std::vector<int> member_wrap_versions() {
    std::vector<int> out;
    const Json state = team_state();
    for (const Json& w : state["wraps"][org + "/" + partition])
      if (w["account"] == member.id()) out.push_back(w["pk_version"].get<int>());
    return out;
  }
};

TEST_F(SharedHistory, AForgottenLogStartsOverAndTheRetiredOneIsNeverTakenAgain) {
  round(member);
  ASSERT_EQ(round(owner).pushed_entries, 1u);
  ASSERT_EQ(round(member).pulled_entries, 1u);
  const Json old_log = shared_log();

  // The service loses the log: the owner uploads the partition again as a
  // new history, which the member follows from its entry 1.
  reset_log();
  state::TeamReport again = round(owner);
  EXPECT_TRUE(again.errors.empty()) << again.errors.front();
  EXPECT_EQ(again.pushed_entries, 1u);
  const Json new_log = shared_log();
  ASSERT_EQ(new_log.size(), 1u);
  EXPECT_EQ(new_log[0]["kind"], "base");
  EXPECT_NE(new_log[0]["hash"], old_log[0]["hash"]);
  state::TeamReport followed = round(member);
  EXPECT_TRUE(followed.errors.empty()) << followed.errors.front();
  EXPECT_EQ(followed.pulled_entries, 1u);

  // The old history back: refused, and nothing moves.
  reset_log(old_log);
  state::TeamReport refused = round(member);
  ASSERT_EQ(refused.errors.size(), 1u);
  EXPECT_EQ(refused.errors[0], "Team / " + partition +
                                   ": The server is offering an older shared history than this computer has seen. "
                                   "Not using it.");
  reset_log(new_log);
  state::TeamReport back = round(member);
  EXPECT_TRUE(back.errors.empty()) << back.errors.front();
  EXPECT_EQ(back.pulled_entries, 0u);
}

TEST_F(SharedHistory, AWrapThatDoesNotMatchTheLogIsDroppedAndReplaced) {
  round(member);  // publishes the member's share key
  post_stray_wrap(member, 1);
  post_stray_wrap(member, 2);  // a version the log has not named yet
  {
    account::Account a = member.open();
    account::OrgContext context;
    auto state = account::fetch_org_log(a, org, context);
    ASSERT_TRUE(state.ok());
    auto keys = fetch_partition_key(a, org, partition, *state);
    ASSERT_TRUE(keys.ok()) << keys.error().display();
    EXPECT_TRUE(keys->empty());
  }
  EXPECT_EQ(member_wrap_versions(), std::vector<int>{2});

  // With the stray wrap gone, the service lists the need again and the
  // owner wraps the real key.
  EXPECT_EQ(round(owner).wraps_made, 1u);
  account::Account a = member.open();
  account::OrgContext context;
  auto state = account::fetch_org_log(a, org, context);
  ASSERT_TRUE(state.ok());
  auto keys = fetch_partition_key(a, org, partition, *state);
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(account::partition_key_fingerprint(keys->at(1)), *key_event_fingerprint(*state, partition, 1));
}

}  // namespace
}  // namespace tq::sync_team::testing
