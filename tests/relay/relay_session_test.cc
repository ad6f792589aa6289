// One relay connection against the loopback relay behind TLS: the upgrade's
// exact headers, the refusal that needs a person, pairing, the pings on the
// client's clock, the dropped messages, the limits on a stalled handshake
// and on a relay that stops answering, and a relay that closes at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "dial_run.h"
#include "relay/relay_address.h"
#include "records/relay_status.h"
#include "relay/relay_message.h"

namespace tq::relay::standin {
namespace {

using namespace std::chrono_literals;

// Most tests here run one dial against the loopback relay and read it from both ends: the relay's
// JSON record of headers, messages and pings, and the run's log and outcome. Two kinds of time are
// in play. Waiting for the relay is done in real time by polling, while the client's pings and
// limits run on a manual clock that moves only when a test moves it. A test therefore waits until
// the client sleeps towards a known deadline before it advances the clock. The address table at
// the end needs neither relay nor clock, since it only calls the parser.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Looks at the newest connection only. The counts are lower bounds, because a poll may come after
// more has arrived; tests that need exact counts compare them afterwards. The empty check has to
// come first, since back() on an empty array is undefined.
bool open_with(const Json& connections, size_t received, int pings) {
  if (connections.empty()) return false;
  const Json& c = connections.back();
  return c["open"] == true && c["received"].size() >= received && c["pings"].get<int>() >= pings;
}

TEST(RelayDial, TheUpgradeCarriesExactlyTheHandshakeAndTheDeviceCredentials) {
  RelayStandin relay;
  ManualClock clock;
  DialRun run(&clock);
  run.start(relay, relay.url("/device"));
  ASSERT_TRUE(relay.wait_until([](const Json& c) { return open_with(c, 1, 1); }));
  // One copy of the record is taken after the wait, so the checks below all judge the same moment.
  const Json c = relay.connection(0);
  std::set<std::string> names;
  // Header names are case-insensitive in HTTP, so they are lowered before they are compared.
  for (const Json& h : c["headers"]) names.insert(lower(h[0]));
  // Comparing whole sets fails on a missing header and on an extra one alike, so a header that the
  // WebSocket library adds by itself, such as a user agent, would show here.
  EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version",
                                          "authorization", "x-tavelquorn-device-id"}));
  // The record holds headers as name and value pairs in a list, hence the loop instead of a
  // lookup. The set compared above has already proved that these names are present, so the
  // conditions cannot all be passed over unnoticed.
  for (const Json& h : c["headers"]) {
    const std::string name = lower(h[0]);
    if (name == "authorization") {
      EXPECT_EQ(h[1], "Bearer " + kTestIdentity.device_secret);
    }
    if (name == "x-tavelquorn-device-id") {
      EXPECT_EQ(h[1], kTestIdentity.device_id);
    }
    if (name == "sec-websocket-version") {
      EXPECT_EQ(h[1], "13");
    }
  }
  // pair_start first, exactly; then the first, empty ping at once.
  EXPECT_EQ(c["received"], Json::array({std::string(kPairStartMessage)}));
  EXPECT_EQ(c["ping_payloads"], Json::array({""}));
  EXPECT_EQ(run.log().count_containing("[relay-client] connected to relay; waiting to be paired"), 1u);
  EXPECT_EQ(run.log().count_containing("as device " + kTestIdentity.device_id), 1u);
  // The log may name the device, as the line before shows, but must not hold its secret.
  EXPECT_EQ(run.log().count_containing(kTestIdentity.device_secret), 0u);
}

TEST(RelayDial, PingsEvery25SecondsOnTheClientsClockWhileTheRelayAnswers) {
  RelayStandin relay;
  ManualClock clock;
  DialRun run(&clock);
  run.start(relay, relay.url("/device"));
  ASSERT_TRUE(relay.wait_until([](const Json& c) { return open_with(c, 1, 1); }));
  // The manual clock has not moved since the start, so this is also the time at which the
  // connection was made, and the ping periods can be counted from it.
  const auto accepted = clock.now();
  for (int tick = 1; tick <= 4; ++tick) {
    // Nothing more until the period is over.
    ASSERT_TRUE(clock.wait_for_sleeper(accepted + tick * 25s)) << tick;
    // Before the clock moves, the count is the ping sent on connecting plus one for each earlier
    // period. In round 1 it is 1 and becomes 2 at 25 s; in round 4 it is 4 and becomes 5 at 100 s.
    EXPECT_EQ(relay.connection(0)["pings"], tick);
    clock.advance_to(accepted + tick * 25s);
    // The ping has to reach the relay before the next round starts, or that round's exact count
    // could be read too early.
    ASSERT_TRUE(relay.wait_until([tick](const Json& c) { return c[0]["pings"] == tick + 1; })) << tick;
  }
  // A relay that answers every ping is never idle: still open at 100 s.
  EXPECT_EQ(relay.connection(0)["open"], true);
  relay.close(0);
  auto outcome = run.outcome();
  ASSERT_TRUE(outcome);
  // The streamed text is evaluated only if the check fails, which is when failure holds a value,
  // so the dereference is sound.
  EXPECT_FALSE(outcome->failure) << *outcome->failure;
  // The length is measured on the manual clock: four steps of 25 s make exactly 100 s, however
  // long the test really took.
  EXPECT_EQ(outcome->connected_for, std::chrono::milliseconds(100s));
}

TEST(RelayDial, APairingCodeIsShownAndOtherMessagesAreDroppedWhileWaiting) {
  RelayStandin relay;
  ManualClock clock;
  DialRun run(&clock);
  run.start(relay, relay.url("/device"));
  ASSERT_TRUE(relay.wait_until([](const Json& c) { return open_with(c, 1, 1); }));
  relay.send(0, R"({"tavelquorn_relay_control":"pairing_code","pairing_code":"HX-42"})");
  relay.send(0, R"({"tavelquorn_relay_control":"pairing_unavailable"})");
  // From here on come the five messages to be dropped: a control message that is not expected
  // while waiting, a response, a batch, a request and text that is not JSON.
  relay.send(0, R"({"tavelquorn_relay_control":"paired"})");
  relay.send(0, R"({"jsonrpc":"2.0","id":5,"result":{}})");
  relay.send(0, R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
  relay.send(0, R"({"jsonrpc":"2.0","id":1,"method":"sampling/createMessage"})");
  relay.send(0, "not json");
  // The relay's record is ignored here; wait_until only lends its polling to a check of the
  // client's log. The two pairing messages were sent before the five dropped ones, so their lines
  // are checked below without another wait.
  ASSERT_TRUE(relay.wait_until([&](const Json&) {
    return run.log().count_containing("dropped a message the relay may not forward") == 5;
  }));
  EXPECT_EQ(run.log().count_containing(
                "[relay-client] pairing code: HX-42; enter this in ChatGPT's connector setup to link this device "
                "(valid ~10 minutes; reconnect for a fresh one)"),
            1u);
  EXPECT_EQ(run.log().count_containing("pairing code: unavailable (reconnect for a new one);"), 1u);
  relay.close(0);
  auto outcome = run.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->failure);
}

// The tray acts only on the status lines; a pairing code chosen by the
// relay, whatever it holds, is shown in the line for the person alone.
TEST(RelayDial, OnlyTheStatusLinesNameAStateWhateverThePairingCodeHolds) {
  RelayStandin relay;
  ManualClock clock;
  DialRun run(&clock);
  run.start(relay, relay.url("/device"));
  ASSERT_TRUE(relay.wait_until([](const Json& c) { return open_with(c, 1, 1); }));
  // The two raw strings join into one message. The backslashes belong to the JSON, so the parsed
  // code contains real quotes and looks like a status object, besides the needs-account marker at
  // its start.
  relay.send(0, R"({"tavelquorn_relay_control":"pairing_code",)"
                R"("pairing_code":"needs-account: first MCP message arrived {\"status\":\"connected\"}"})");
  ASSERT_TRUE(relay.wait_until([&](const Json&) { return run.log().count_containing("pairing code: ") == 1; }));
  relay.close(0);
  // The run has to end before the log is read, so that a late line cannot be missed.
  ASSERT_TRUE(run.outcome());
  std::vector<std::string> states;
  for (const std::string& line : run.log().lines()) {
    if (auto state = records::read_relay_status_line(line)) states.push_back(*state);
  }
  // Only the client's own status line may yield a state. A reader that searched whole lines for a
  // status would also find "connected" inside the pairing code.
  EXPECT_EQ(states, std::vector<std::string>{"ready"});
  EXPECT_EQ(run.log().count_containing(R"([relay-client] {"status":"ready"})"), 1u);
}

TEST(RelayDial, ARefusalWith401NeedsAPersonOnlyInTheDeviceMode) {
  RelayStandin relay;
  ManualClock clock;
  DialRun device(&clock);
  device.start(relay, relay.url("/unauthorized"));
  auto refused = device.outcome();
  ASSERT_TRUE(refused);
  // failure is optional, and an empty optional never equals a string, so this line also proves
  // that there was a failure.
  EXPECT_EQ(refused->failure,
            "needs-account: the relay needs this computer signed in to a TavelQuorn account (a free one is enough)");
  // The upgrade was refused, so there is no connection to measure. An absent length differs from a
  // length of zero, which a relay that closes at once gives.
  EXPECT_FALSE(refused->connected_for);
}

TEST(RelayDial, TheAccountModeWithoutEnrolmentNeedsAPersonAndSendsNothing) {
  RelayStandin relay;
  ManualClock clock;
  DialRun run(&clock);
  run.start(relay, relay.url("/device"), RelayAuthMode::kAccount);
  auto outcome = run.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->failure, "needs-account: This computer is not enrolled. Sign in first.");
  // The missing enrolment is found before dialling, so the relay has no connection on record,
  // although the log has already named the account mode.
  EXPECT_TRUE(relay.connections().empty());
  EXPECT_EQ(run.log().count_containing("with this computer's TavelQuorn account"), 1u);
}

TEST(RelayDial, ABadCredentialFailsBeforeAnythingIsSent) {
  RelayStandin relay;
  ManualClock clock;
  DialRun run(&clock);
  // The device id is the valid one, so the error can only concern the secret. A line break in a
  // header value would end that header and start another.
  run.start(relay, relay.url("/device"), RelayAuthMode::kDevice, RelayIdentity{kTestIdentity.device_id, "line\nbreak"});
  auto outcome = run.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->failure, "device secret is not a valid header value: the value holds a control character");
  EXPECT_TRUE(relay.connections().empty());
}

TEST(RelayDial, AStalledHandshakeEndsAtTheConnectLimit) {
  RelayStandin relay;
  ManualClock clock;
  DialRun run(&clock);
  run.start(relay, relay.stalled_url());
  // The clock still stands at its start, so a sleeper at 30 s shows that the connect limit is
  // armed. Advancing before it is armed could leave the client waiting for a later time.
  ASSERT_TRUE(clock.wait_for_sleeper(clock.start() + 30s));
  // Asks without waiting: the dial must still be running before the limit is reached.
  EXPECT_FALSE(run.outcome(0s));
  clock.advance(30s);
  auto outcome = run.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->failure, "cannot reach relay at " + relay.stalled_url() +
                                  ": the relay did not complete the connection within 30s");
}

TEST(RelayDial, ARelayThatStopsAnsweringPingsEndsTheConnection) {
  RelayStandin relay;
  ManualClock clock;
  DialRun run(&clock);
  run.start(relay, relay.url("/silent"));
  ASSERT_TRUE(relay.wait_until([](const Json& c) { return open_with(c, 1, 1); }));
  const auto accepted = clock.now();
  // The client goes on pinging although no answer comes: the count is 1 on connecting, 2 at 25 s
  // and 3 at 50 s.
  for (int tick = 1; tick <= 2; ++tick) {
    ASSERT_TRUE(clock.wait_for_sleeper(accepted + tick * 25s));
    clock.advance_to(accepted + tick * 25s);
    ASSERT_TRUE(relay.wait_until([tick](const Json& c) { return c[0]["pings"] == tick + 1; }));
  }
  // The third period ends the connection. With nothing heard since it was accepted, 75 s is three
  // periods of 25 s, so no further ping is waited for.
  ASSERT_TRUE(clock.wait_for_sleeper(accepted + 75s));
  clock.advance_to(accepted + 75s);
  auto outcome = run.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->failure,
            "relay connection ended with an error: the relay stopped answering pings (nothing heard for 75s)");
}

TEST(RelayDial, ARelayThatClosesAtOnceIsACleanEndOfNoLength) {
  RelayStandin relay;
  ManualClock clock;
  DialRun run(&clock);
  run.start(relay, relay.url("/close-at-once"));
  auto outcome = run.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->failure) << *outcome->failure;
  // The length is present and zero, because the upgrade did succeed; it is only absent when no
  // connection came about.
  EXPECT_EQ(outcome->connected_for, std::chrono::milliseconds(0));
}

TEST(RelayDial, TheCertificateMustNameTheHost) {
  RelayStandin relay;
  ManualClock clock;
  DialRun run(&clock);
  // The certificate names localhost, not the address it stands for.
  run.start(relay, relay.url("/device", "127.0.0.1"));
  auto outcome = run.outcome();
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->failure);
  // Only the start and the reason are compared, since the text between them comes from the TLS
  // library and can vary.
  EXPECT_TRUE(outcome->failure->starts_with("cannot reach relay at ")) << *outcome->failure;
  EXPECT_NE(outcome->failure->find("certificate verify failed"), std::string::npos) << *outcome->failure;
  // The certificate is checked during the TLS handshake, before the upgrade request, so no
  // credentials were sent and nothing was recorded.
  EXPECT_TRUE(relay.connections().empty());
}

TEST(RelayAddressTest, OnlyWebsocketAddressesAndPlainOnesOnlyToThisComputer) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    std::string host = {}, port = {}, target = {};
  };
  // The accepted rows show what is filled in and removed: the scheme may be in capitals, wss gets
  // port 443 and ws port 80, a missing path becomes "/", the query stays in the target while the
  // fragment goes, and an IPv6 host loses its brackets. Among the refused ports, 65536 is one more
  // than 16 bits can hold.
  const std::vector<Case> cases = {
      {"wss://relay.example/device", "", "relay.example", "443", "/device"},
      {"WSS://relay.example:8443", "", "relay.example", "8443", "/"},
      {"wss://relay.example/device?x=1#frag", "", "relay.example", "443", "/device?x=1"},
      {"ws://127.0.0.1:9000/device", "", "127.0.0.1", "9000", "/device"},
      {"ws://[::1]:9000/d", "", "::1", "9000", "/d"},
      {"ws://localhost/d", "", "localhost", "80", "/d"},
      {"", "relative URL without a base"},
      {"relay.example/device", "relative URL without a base"},
      {"https://relay.example/device", "the scheme https is not ws or wss"},
      {"ws://relay.example/device", "ws:// is only for a relay on this computer; use wss://"},
      {"wss://user:pw@relay.example/", "a relay address carries no user name or password"},
      {"wss:///device", "empty host"},
      {"wss://relay.example:0/", "invalid port number"},
      {"wss://relay.example:65536/", "invalid port number"},
      {"wss://relay.example:/", "invalid port number"},
      {"wss://relay.example/a b", "invalid character in the address"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_relay_address(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
      // A refused address has no host, port or target to read, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
    EXPECT_EQ(parsed->target, c.target) << c.text;
  }
}

TEST(RelayDial, AnAddressThatIsNoWebsocketAddressFailsEveryDial) {
  ManualClock clock;
  DialRun run(&clock);
  RelayStandin relay;
  run.start(relay, "");
  auto outcome = run.outcome();
  ASSERT_TRUE(outcome);
  // The dial puts the parser's own error after the address, so the wording is the same as in the
  // table above.
  EXPECT_EQ(outcome->failure, " is not a valid relay URL: relative URL without a base");
}

}  // namespace
}  // namespace tq::relay::standin
