// Settling a pending partition key on the owner's computer, whose log names
// key version 1 of the shared partition: the next version is handed back
// for the rotation and kept, one further ahead or with another key than the
// log names is deleted, and the logged key is kept until the fetched keys
// hold it, joining them meanwhile.
#include "sync_team/team_fixture.h"

#include "account/vault_keys.h"
#include "sync_team/partition_keys.h"

namespace tq::sync_team::testing {
namespace {

class PendingKey : public TeamPair {
 protected:
  void SetUp() override {
    TeamPair::SetUp();
    share_with_member();
    account::Account a = owner.open();
    account::OrgContext context;
    auto fetched = account::fetch_org_log(a, org, context);
    ASSERT_TRUE(fetched.ok());
    state = std::move(fetched).value();
    auto keys = fetch_partition_key(a, org, partition, state);
    ASSERT_TRUE(keys.ok() && keys->contains(1));
    logged = keys->at(1);
  }

  account::OrgState state;
  crypto::Secret32 logged;
};

TEST_F(PendingKey, EachPendingKeyIsKeptHandedBackOrDeletedByTheLog) {
  struct Case {
    const char* what;
    int32_t version;
    bool logged_key;
    bool fetched_holds_it;
    bool handed_back;
    bool kept;
    bool joins_keys;
  };
  const std::vector<Case> cases = {
      {"the next version", 2, false, false, true, true, false},
      {"two versions ahead", 3, false, false, false, false, false},
      {"another key for a logged version", 1, false, false, false, false, false},
      {"the logged key, already fetched", 1, true, true, false, false, false},
      {"the logged key, own wrap not seen yet", 1, true, false, false, true, true},
  };
  for (const Case& k : cases) {
    account::Account a = owner.open();
    const account::PartitionKey pending{k.logged_key ? logged : crypto::random_secret32(), k.version};
    ASSERT_TRUE(account::save_pending_partition_key(a, org, partition, pending).ok());
    PartitionKeys keys;
    if (k.fetched_holds_it) keys.emplace(1, logged);
    auto settled = ensure_partition_key(a, org, partition, state, keys);
    ASSERT_TRUE(settled.ok()) << k.what << ": " << settled.error().display();
    EXPECT_EQ(settled->has_value(), k.handed_back) << k.what;
    if (k.handed_back) {
      EXPECT_EQ(settled->value().key, pending.key) << k.what;
    }
    auto stored = account::pending_partition_key(a, org, partition);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->has_value(), k.kept) << k.what;
    EXPECT_EQ(!k.fetched_holds_it && keys.contains(1), k.joins_keys) << k.what;
    ASSERT_TRUE(account::delete_pending_key(a, org, partition).ok());
  }
}

}  // namespace
}  // namespace tq::sync_team::testing
