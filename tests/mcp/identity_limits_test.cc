// The limits on new clients, counted case by case: which clients count
// toward which limit, which are evicted to make room and which never are;
// and the connection registry a token revocation goes through.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "mcp/client_identity.h"
#include "mcp/connection_registry.h"

namespace tq::mcp {
namespace {

// Large enough that going back one window stays positive in unsigned arithmetic: 100,000,000 -
// 600,000 = 99,400,000. The window is ten minutes in milliseconds.
constexpr uint64_t kNow = 100'000'000;
constexpr uint64_t kWindow = 600'000;

// A last_seen of 0 stands for "same as first_seen", so a client last seen at time 0 cannot be
// built with a first_seen other than 0.
KnownClient client(std::string name, std::optional<std::string> exe, uint64_t first_seen, Decision decision,
                   uint64_t last_seen = 0) {
  return KnownClient{std::move(name), std::move(exe), first_seen, last_seen ? last_seen : first_seen, decision,
                     std::nullopt};
}

// The names are numbered from the prefix, p0, p1 and so on, which makes them n separate clients of
// one program.
std::vector<KnownClient> copies(int n, const std::string& prefix, std::optional<std::string> exe, uint64_t first_seen,
                                Decision decision) {
  std::vector<KnownClient> out;
  for (int i = 0; i < n; ++i) out.push_back(client(prefix + std::to_string(i), exe, first_seen, decision));
  return out;
}

// Each case fills a fresh list and lets one newcomer in or not. The groups are chosen so that a
// single limit decides the outcome.
TEST(NewClientLimits, WhoCountsTowardWhichLimit) {
  const std::optional<std::string> app = std::string("/bin/app");
  const std::optional<std::string> other = std::string("/bin/other");
  const std::optional<std::string> relay = std::string("relay");
  struct Case {
    const char* what;
    std::vector<std::vector<KnownClient>> present;
    std::optional<std::string> new_exe;
    ObserveOutcome expected;
  };
  // In the overall case, five programs with four pending clients each make 20, and none has
  // reached its own limit of five, so only the total can refuse /z. The relay mix also makes 20
  // (10 + 3 + 7). The window's edge is exact: a client first seen at kNow - kWindow no longer
  // counts, and one seen a millisecond later does.
  const Case cases[] = {
      {"the sixth pending client of one program", {copies(5, "p", app, kNow, Decision::kPending)}, app,
       ObserveOutcome::kRefused},
      {"four of that program leave room for a fifth", {copies(4, "p", app, kNow, Decision::kPending)}, app,
       ObserveOutcome::kAdded},
      {"another program is not held back by it", {copies(5, "p", app, kNow, Decision::kPending)}, other,
       ObserveOutcome::kAdded},
      {"two clients without a program are one program",
       {copies(5, "p", std::nullopt, kNow, Decision::kPending)}, std::nullopt, ObserveOutcome::kRefused},
      {"allowed and blocked clients do not count",
       {copies(5, "a", app, kNow, Decision::kAllowed), copies(5, "b", app, kNow, Decision::kBlocked)}, app,
       ObserveOutcome::kAdded},
      {"clients first seen ten minutes ago no longer count",
       {copies(5, "p", app, kNow - kWindow, Decision::kPending)}, app, ObserveOutcome::kAdded},
      {"a first sighting in the future counts as now", {copies(5, "p", app, kNow + 5, Decision::kPending)}, app,
       ObserveOutcome::kRefused},
      {"the twenty-first pending client overall",
       {copies(4, "p", app, kNow, Decision::kPending), copies(4, "q", other, kNow, Decision::kPending),
        copies(4, "r", std::nullopt, kNow, Decision::kPending), copies(4, "s", std::string("/x"), kNow, Decision::kPending),
        copies(4, "t", std::string("/y"), kNow, Decision::kPending)},
       std::string("/z"), ObserveOutcome::kRefused},
      {"pending relay clients count toward the twenty",
       {copies(10, "p", app, kNow - 1, Decision::kPending), copies(3, "q", other, kNow, Decision::kPending),
        copies(7, "r", relay, kNow - kWindow + 1, Decision::kPending)},
       std::string("/z"), ObserveOutcome::kRefused},
      {"the eleventh relay client, although the ten were allowed", {copies(10, "r", relay, kNow, Decision::kAllowed)},
       relay, ObserveOutcome::kRefused},
      {"relay clients ignore the pending limits", {copies(20, "p", app, kNow, Decision::kPending)}, relay,
       ObserveOutcome::kAdded},
  };
  for (const Case& c : cases) {
    ClientIdentitySettings s;
    for (const auto& group : c.present) s.known.insert(s.known.end(), group.begin(), group.end());
    const size_t before = s.known.size();
    // No group uses the name "newcomer", so the call always concerns a client not seen before.
    EXPECT_EQ(s.observe("newcomer", c.new_exe, kNow), c.expected) << c.what;
    // A refusal must leave the list alone, and an addition must grow it by exactly one: at these
    // sizes nobody is evicted.
    EXPECT_EQ(s.known.size(), before + (c.expected == ObserveOutcome::kAdded ? 1 : 0)) << c.what;
  }
}

TEST(NewClientLimits, EvictionTakesTheLeastRecentlySeenOfTheRightKind) {
  // Sixty-four relay clients: the least recently seen one that is not
  // blocked makes room (the earliest in the list among equals).
  ClientIdentitySettings relays;
  // The blocked r0 and r1 have the oldest last_seen, 1, so age alone would pick them. Of the rest,
  // r2 has 52, r3 has 50 and r4 has 51; r6 and others share 50, but r3 comes first. A first_seen
  // of 1 lies far outside the window, so the limit of ten new relay clients does not refuse the
  // newcomer.
  for (int i = 0; i < 64; ++i) {
    const Decision d = i < 2 ? Decision::kBlocked : Decision::kAllowed;
    relays.known.push_back(client("r" + std::to_string(i), std::string("relay"), 1, d, i < 2 ? 1 : 50 + (i % 3)));
  }
  ASSERT_EQ(relays.observe("r-new", std::string("relay"), kNow), ObserveOutcome::kAdded);
  ASSERT_EQ(relays.known.size(), 64u);
  EXPECT_EQ(relays.known[0].name, "r0") << "blocked relay clients stay";
  EXPECT_EQ(relays.known[1].name, "r1");
  EXPECT_EQ(relays.known[2].name, "r2");
  // Removing r3 moves the later clients up by one and keeps their order.
  EXPECT_EQ(relays.known[3].name, "r4") << "r3 was the earliest of the least recently seen";
  EXPECT_EQ(relays.known.back().name, "r-new");

  // Two hundred clients: one pending client goes, never the newcomer and
  // never an allowed or blocked one.
  ClientIdentitySettings full;
  // With the two pending clients below, this makes 200. The allowed ones were last seen at 1,
  // before both pending ones (7 and 5), so eviction by age alone would take the wrong kind.
  for (int i = 0; i < 198; ++i) full.known.push_back(client("a" + std::to_string(i), std::nullopt, 1, Decision::kAllowed));
  full.known.push_back(client("old", std::string("/bin/p"), 1, Decision::kPending, 7));
  full.known.push_back(client("older", std::string("/bin/q"), 1, Decision::kPending, 5));
  ASSERT_EQ(full.observe("new", std::string("/bin/r"), kNow), ObserveOutcome::kAdded);
  ASSERT_EQ(full.known.size(), 200u);
  // "older", last seen at 5, was the one to go. "old" stays at index 198 and the newcomer takes
  // the last place.
  EXPECT_EQ(full.known[198].name, "old");
  EXPECT_EQ(full.known.back().name, "new");
}

TEST(ConnectionRegistry, RevocationClosesExactlyTheConnectionsWithThatLabel) {
  ConnectionRegistry registry;
  auto first = registry.register_connection();
  auto second = registry.register_connection();
  auto other = registry.register_connection();
  auto unlabelled = registry.register_connection();
  auto ended = registry.register_connection();
  first->set_token_label(std::string("work"));
  second->set_token_label(std::string("work"));
  // The trailing space makes this a different label: labels are compared exactly, without
  // trimming.
  other->set_token_label(std::string("work "));
  ended->set_token_label(std::string("work"));
  // Three connections were labelled "work", but this one is gone before the revocation, so the
  // count below is 2.
  ended.reset();

  // One connection is busy elsewhere: its signal waits for it.
  EXPECT_EQ(registry.close_by_token_label("work"), 2u);
  EXPECT_TRUE(first->close_fired());
  EXPECT_TRUE(second->close_fired());
  EXPECT_FALSE(other->close_fired());
  EXPECT_FALSE(unlabelled->close_fired());
  int ran = 0;
  second->on_close([&] { ++ran; });
  EXPECT_EQ(ran, 1) << "a signal fired before the wait ends the wait at once";
  int later = 0;
  // Registered before any signal, so the callback has to wait until the connection's own label is
  // revoked.
  other->on_close([&] { ++later; });
  EXPECT_EQ(later, 0);
  EXPECT_EQ(registry.close_by_token_label("work "), 1u);
  EXPECT_EQ(later, 1);
  // A label that no connection carries is no error, just a count of zero.
  EXPECT_EQ(registry.close_by_token_label("nobody"), 0u);
}

}  // namespace
}  // namespace tq::mcp
