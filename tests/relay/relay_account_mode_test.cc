// The account mode of one relay connection, with a ticket from the loopback
// account service: exactly the ticket in the upgrade, no pairing asked, and a
// 401 that is an ordinary failure here, since the computer is signed in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "account_service.h"
#include "dial_run.h"

namespace tq::relay::standin {
namespace {

using account::test::AccountService;
using account::test::Computer;
using account::test::kAccount;

std::set<std::string> header_names(const Json& connection) {
  std::set<std::string> names;
  for (const Json& h : connection["headers"]) {
    std::string n = h[0];
    // Taking the character as unsigned char matters: std::tolower is undefined for a negative
    // char.
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    names.insert(n);
  }
  return names;
}

TEST(RelayAccountMode, TheUpgradeCarriesTheTicketAndNoPairingIsAsked) {
  AccountService service;
  Computer computer;
  service.register_device(kAccount, computer.device);
  computer.enrol(service, kAccount);
  RelayStandin relay;
  ManualClock clock;
  DialRun run(&clock);
  run.settings().account_folder = computer.dir.path();
  run.start(relay, relay.url("/device"), RelayAuthMode::kAccount);
  // The emptiness check guards c[0]. Waiting for the first ping means the session is up before its
  // record is examined.
  ASSERT_TRUE(relay.wait_until([](const Json& c) { return !c.empty() && c[0]["pings"] == 1; }));
  const Json c = relay.connection(0);
  // Comparing whole sets makes an extra header fail the test as surely as a missing one.
  EXPECT_EQ(header_names(c), (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                                    "sec-websocket-version", "authorization"}));
  for (const Json& h : c["headers"]) {
    if (std::string(h[0]) == "Authorization") {
      EXPECT_TRUE(std::string(h[1]).starts_with("Ticket tkt-")) << h[1];
    }
  }
  // A request for pairing would show up here as a received message.
  EXPECT_TRUE(c["received"].empty()) << c.dump();
  EXPECT_EQ(run.log().count_containing("[relay-client] connected to relay; ready for ChatGPT"), 1u);
  EXPECT_EQ(run.log().count_containing("Ticket "), 0u);
  // The dial lasts as long as its session, so the relay has to close before an outcome can arrive.
  relay.close(0);
  ASSERT_TRUE(run.outcome());
}

TEST(RelayAccountMode, A401IsAnOrdinaryFailureWhenSignedIn) {
  AccountService service;
  Computer computer;
  service.register_device(kAccount, computer.device);
  computer.enrol(service, kAccount);
  RelayStandin relay;
  ManualClock clock;
  DialRun run(&clock);
  run.settings().account_folder = computer.dir.path();
  run.start(relay, relay.url("/unauthorized"), RelayAuthMode::kAccount);
  auto outcome = run.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->failure,
            "cannot reach relay at " + relay.url("/unauthorized") + ": HTTP error: 401 Unauthorized");
}

TEST(RelayAccountMode, AServiceThatSendsNoTicketIsNoPersonsBusiness) {
  AccountService service;
  Computer computer;
  service.register_device(kAccount, computer.device);
  computer.enrol(service, kAccount);
  // The answer has a ticket member, but it is the number 7 instead of text, which counts as no
  // ticket.
  service.switches({{"ticket_answer", {{"ticket", 7}}}});
  RelayStandin relay;
  ManualClock clock;
  DialRun run(&clock);
  run.settings().account_folder = computer.dir.path();
  run.start(relay, relay.url("/device"), RelayAuthMode::kAccount);
  auto outcome = run.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->failure, "couldn't get a relay ticket from the account service: The server sent no relay ticket.");
  // The dial gave up before it contacted the relay.
  EXPECT_TRUE(relay.connections().empty());
}

}  // namespace
}  // namespace tq::relay::standin
