// Wrapping a partition key for the members the service says lack it: the
// service's list is only a hint (a need of another key version, of an
// account without access or outside the allowed set, or of a vault key
// version the member's roster does not hold now is never served), and what
// is served goes up in requests of at most 50 wraps.
#include "sync_team/team_fixture.h"

#include "account/key_derivation.h"
#include "account/key_wraps.h"
#include "crypto/base64url.h"
#include "sync_team/partition_keys.h"

namespace tq::sync_team::testing {
namespace {

class WrapNeeds : public TeamPair {
 protected:
  void SetUp() override {
    TeamPair::SetUp();
    share_with_member();
    round(member);  // the member's share key is published
    account::Account a = owner.open();
    auto fetched = account::fetch_org_log(a, org, context);
    ASSERT_TRUE(fetched.ok());
    state = std::move(fetched).value();
    auto keys = fetch_partition_key(a, org, partition, state);
    ASSERT_TRUE(keys.ok() && keys->contains(1));
    key.emplace(account::PartitionKey{keys->at(1), 1});
  }
  Json need(const std::string& who, int key_version = 1, const std::string& share_pub = "c2hhcmU") const {
    return {{"account", who}, {"key_version", key_version}, {"share_pub", share_pub}};
  }
  // Wraps for `needs`, and the sizes of the wrap uploads it made.
  std::pair<uint64_t, std::vector<size_t>> wrap(const Json& answer,
                                                const std::optional<std::set<std::string>>& only = std::nullopt) {
    service.switches({{"wrap_needs_answer", answer}});
    const size_t before = service.requests().size();
    account::Account a = owner.open();
    auto made = wrap_partition_key_for_needs(a, org, partition, state, *key, only, context);
    EXPECT_TRUE(made.ok()) << made.error().display();
    std::vector<size_t> posts;
    const Json requests = service.requests();
    for (size_t i = before; i < requests.size(); ++i) {
      const Json& r = requests[i];
      if (r["method"] == "POST" && r["path"].get<std::string>().ends_with("/wraps")) {
        posts.push_back(Json::parse(r["body"].get<std::string>())["wraps"].size());
      }
    }
    return {made.ok() ? *made : 0, posts};
  }

  account::OrgContext context;
  account::OrgState state;
  std::optional<account::PartitionKey> key;
};

TEST_F(WrapNeeds, OnlyNeedsTheLogAndTheRosterBearOutAreServed) {
  using Posts = std::vector<size_t>;
  const std::vector<std::pair<Json, std::string>> refused = {
      {{{"pk_version", 2}, {"needs", Json::array({need(member.id())})}}, "another key version"},
      {{{"needs", Json::array({need(member.id())})}}, "no key version"},
      {{{"pk_version", 1}, {"needs", Json::array({need(ulid('C'))})}}, "not a member"},
      {{{"pk_version", 1}, {"needs", Json::array({need(member.id(), 2)})}}, "a vault key the roster lacks"},
      {{{"pk_version", 1}, {"needs", Json::array({need(member.id(), 1, "")})}}, "no share key text"},
      {{{"pk_version", 1}, {"needs", "all"}}, "needs not a list"},
  };
  for (const auto& [answer, what] : refused) EXPECT_EQ(wrap(answer), std::make_pair(uint64_t{0}, Posts{})) << what;
  const Json one = {{"pk_version", 1}, {"needs", Json::array({need(member.id())})}};
  EXPECT_EQ(wrap(one, std::set<std::string>{owner.id()}), std::make_pair(uint64_t{0}, Posts{}));
  EXPECT_EQ(wrap(one), std::make_pair(uint64_t{1}, Posts{1}));
}

// The share key the service names is only a hint: the wrap is sealed to
// the one the member's verified roster holds, so the member opens it.
TEST_F(WrapNeeds, AWrapIsSealedToTheMembersVerifiedShareKeyNotTheServicesWord) {
  const std::string planted =
      crypto::encode_base64url(account::share_agree_public(crypto::random_secret32()));
  ASSERT_EQ(wrap({{"pk_version", 1}, {"needs", Json::array({need(member.id(), 1, planted)})}}).first, 1u);
  account::Account m = member.open();
  account::OrgContext member_context;
  auto member_state = account::fetch_org_log(m, org, member_context);
  ASSERT_TRUE(member_state.ok());
  auto keys = fetch_partition_key(m, org, partition, *member_state);
  ASSERT_TRUE(keys.ok()) << keys.error().display();
  ASSERT_TRUE(keys->contains(1));
  EXPECT_EQ(account::partition_key_fingerprint(keys->at(1)), account::partition_key_fingerprint(key->key));
}

TEST_F(WrapNeeds, AMemberWhoseAccessWasWithdrawnGetsNoWrap) {
  owner_writes("grant", partition + " " + member.id() + " none");
  account::Account a = owner.open();
  auto fetched = account::fetch_org_log(a, org, context);
  ASSERT_TRUE(fetched.ok());
  state = std::move(fetched).value();
  ASSERT_EQ(state.access_for(partition, member.id()), "none");
  EXPECT_EQ(wrap({{"pk_version", 1}, {"needs", Json::array({need(member.id())})}}),
            std::make_pair(uint64_t{0}, std::vector<size_t>{}));
}

TEST_F(WrapNeeds, ManyNeedsGoUpInChunksOfFifty) {
  Json needs = Json::array();
  for (int i = 0; i < 120; ++i) needs.push_back(need(member.id()));
  const auto [stored, posts] = wrap({{"pk_version", 1}, {"needs", needs}});
  EXPECT_EQ(posts, (std::vector<size_t>{50, 50, 20}));
  EXPECT_EQ(stored, 1u);  // the service keeps one wrap per account and version
}

}  // namespace
}  // namespace tq::sync_team::testing
