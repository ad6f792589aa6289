// The single account-service requests against the loopback service: the
// path, body bytes and signature of each one as the service received them,
// the answers handed back, and what is refused before anything is sent.
#include <gtest/gtest.h>

#include "account/service_requests.h"
#include "account_service.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::account::test {
namespace {

// Has the accepted form of an organization id. The test of bad ids appends a character to it to
// get one that is too long.
inline const std::string kOrg = "01J000000000000000000TEAMS";

// Every test gets its own service and computer, so request counts start at zero. The device is
// registered up front because the service must know its public key to accept signed requests. If
// the service has no address, the fatal assertion in SetUp keeps the test body from running.
class ServiceRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(service.base().empty());
    service.register_device(kAccount, computer.device);
  }
  // The requests that reached the service (control routes aside).
  Json sent() const { return service.requests(); }

  AccountService service;
  Computer computer;
};

TEST_F(ServiceRequestsTest, EachRequestGoesOnceSignedWithItsPathAndBody) {
  Account account = computer.enrol(service, kAccount);
  // Invitations and leaving need a membership on the service side, so one is set up through a
  // control route, which sent() doesn't count.
  service.control("memberships", {{"account", kAccount},
                                  {"org", {{"id", kOrg}, {"name", "Acme"}, {"role", "owner"}, {"state", "active"}}}});

  auto ticket = request_relay_ticket(account);
  ASSERT_TRUE(ticket.ok()) << ticket.error().display();
  EXPECT_TRUE(ticket->starts_with("tkt-"));
  auto usage = fetch_relay_usage(account, 7);
  ASSERT_TRUE(usage.ok()) << usage.error().display();
  EXPECT_EQ((*usage)["days"], 7);
  auto orgs = fetch_org_list(account);
  ASSERT_TRUE(orgs.ok()) << orgs.error().display();
  EXPECT_EQ((*orgs)["orgs"][0]["name"], "Acme");
  auto invited = invite_to_org(account, kOrg, "ana@example.com", "member");
  ASSERT_TRUE(invited.ok()) << invited.error().display();
  EXPECT_EQ(*invited, (Json(json_literal(R"json({"invited":"ana@example.com","role":"member"})json"))));
  auto snapshot = create_snapshot(account, std::nullopt);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().display();
  auto noted = create_snapshot(account, std::string("before the move"));
  ASSERT_TRUE(noted.ok()) << noted.error().display();
  auto snapshots = list_snapshots(account);
  ASSERT_TRUE(snapshots.ok()) << snapshots.error().display();
  ASSERT_EQ((*snapshots)["snapshots"].size(), 2u);
  EXPECT_EQ((*snapshots)["snapshots"][1]["note"], "before the move");
  // Leaving comes last because it uses up the membership; the second attempt further down is
  // answered with not_member.
  ASSERT_TRUE(leave_org(account, kOrg).ok());

  struct Want {
    const char* method;
    std::string path;
    const char* body;
  };
  // Listed in the order of the calls above. Bodies are compared as text, so "{}" and an empty body
  // are different things, and a snapshot without a note must send an explicit null.
  const std::vector<Want> want = {
      {"POST", "/v1/relay/ticket", "{}"},
      {"GET", "/v1/relay/usage?days=7", ""},
      {"GET", "/v1/orgs", ""},
      {"POST", "/v1/orgs/" + kOrg + "/invites", R"({"email":"ana@example.com","role":"member"})"},
      {"POST", "/v1/snapshots", R"({"note":null})"},
      {"POST", "/v1/snapshots", R"({"note":"before the move"})"},
      {"GET", "/v1/snapshots", ""},
      {"POST", "/v1/orgs/" + kOrg + "/leave", ""},
  };
  // Taken before the repeated leave, so the count is the eight calls listed.
  const Json requests = sent();
  ASSERT_EQ(requests.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(requests[i]["method"], want[i].method);
    EXPECT_EQ(requests[i]["path"], want[i].path);
    EXPECT_EQ(requests[i]["body"], want[i].body);
  }

  // The service refused a second leave: its error comes back unchanged.
  auto again = leave_org(account, kOrg);
  ASSERT_FALSE(again.ok());
  // kApi marks an answer from the service, as opposed to a refusal made on this computer, and
  // api.code carries the service's own code.
  EXPECT_EQ(again.error().kind, AccountError::Kind::kApi);
  EXPECT_EQ(again.error().api.code, "not_member");
}

TEST_F(ServiceRequestsTest, UsageDaysAreKeptBetweenOneAndNinety) {
  // Pairs of days given and days asked for. 0 is raised to 1, while 91 and the largest uint32_t
  // both come down to 90, so a huge value neither wraps nor fails.
  const std::vector<std::pair<uint32_t, uint32_t>> cases = {{0, 1}, {1, 1}, {7, 7}, {90, 90}, {91, 90}, {4294967295u, 90}};
  Account account = computer.enrol(service, kAccount);
  for (const auto& [days, asked] : cases) {
    // Checks the limit by itself first, then through a real request, where the service's answer
    // gives back the number it was asked for.
    EXPECT_EQ(relay_usage_days(days), asked) << days;
    auto usage = fetch_relay_usage(account, days);
    ASSERT_TRUE(usage.ok()) << days << ": " << usage.error().display();
    EXPECT_EQ((*usage)["days"], asked);
  }
  const Json requests = sent();
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0]["path"], "/v1/relay/usage?days=1");
  EXPECT_EQ(requests[5]["path"], "/v1/relay/usage?days=90");
}

TEST_F(ServiceRequestsTest, TicketAnswersThatCarryNoText) {
  Account account = computer.enrol(service, kAccount);
  // An empty string is still text, so it is handed back as the ticket. The Live token test below
  // expects the opposite for its own empty string.
  service.switches(json_literal(R"json({"ticket_answer":{"ticket":""}})json"));
  auto empty = request_relay_ticket(account);
  ASSERT_TRUE(empty.ok()) << empty.error().display();
  EXPECT_EQ(*empty, "");

  // None of these holds a string under "ticket": a number, no member, an array in place of the
  // object, null and a nested object. All must give the same message and not a JSON type
  // exception.
  for (const Json& answer : {Json(json_literal(R"json({"ticket":42})json")), Json::object(), Json::array({"tkt"}), Json(json_literal(R"json({"ticket":null})json")),
                             Json{{"ticket", Json::object()}}}) {
    SCOPED_TRACE(answer.dump());
    service.switches({{"ticket_answer", answer}});
    auto ticket = request_relay_ticket(account);
    ASSERT_FALSE(ticket.ok());
    EXPECT_EQ(ticket.error().display(), "The server sent no relay ticket.");
  }
}

TEST_F(ServiceRequestsTest, LiveTokenIsTheAnswersTokenText) {
  Account account = computer.enrol(service, kAccount);
  auto token = fetch_live_token(account);
  ASSERT_TRUE(token.ok()) << token.error().display();
  // The service builds its usual token from the first 16 characters of the device id, so a match
  // shows that it recognised the device that signed.
  EXPECT_EQ(*token, "live-" + computer.device.id().substr(0, 16));
  // Here an empty text is refused along with the wrong types and the missing member.
  for (const Json& answer : {Json(json_literal(R"json({"token":7})json")), Json::object(), Json(json_literal(R"json({"token":null})json")), Json(json_literal(R"json({"token":""})json"))}) {
    SCOPED_TRACE(answer.dump());
    service.switches({{"live_token_answer", answer}});
    EXPECT_EQ(fetch_live_token(account).error().display(), "The account service sent no Live token.");
  }
  const Json last = service.requests().back();
  EXPECT_EQ(last["method"], "POST");
  EXPECT_EQ(last["path"], "/v1/live/token");
  EXPECT_EQ(last["body"], "") << "the token request has no body";
}

// Separates two things that enrolment normally brings together: the device keys in the keystore
// and the account id in the state file. The first half has the keys without the id, the second
// half the id without the keys.
TEST_F(ServiceRequestsTest, DeviceKeysAreTheOnePrecondition) {
  // Keys but no signed-in account in account.json: every request still goes.
  AccountState state;
  state.api_base = service.base();
  ASSERT_TRUE(state::save_account_state_file(computer.dir.path(), state).ok());
  Account keyed = computer.open();
  ASSERT_TRUE(DeviceKeys::store(*keyed.keystore, computer.device.signing.seed(), computer.device.agree).ok());
  EXPECT_TRUE(request_relay_ticket(keyed).ok());
  EXPECT_TRUE(fetch_relay_usage(keyed, 3).ok());
  EXPECT_TRUE(fetch_org_list(keyed).ok());
  EXPECT_TRUE(invite_to_org(keyed, kOrg, "bo@example.com", "admin").ok());
  EXPECT_TRUE(create_snapshot(keyed, std::nullopt).ok());
  EXPECT_TRUE(list_snapshots(keyed).ok());
  auto left = leave_org(keyed, kOrg);
  ASSERT_FALSE(left.ok());
  // The request was signed and sent, and the refusal is the service's answer. It therefore counts:
  // six successes and this one make the seven below.
  EXPECT_EQ(left.error().api.code, "not_member");
  EXPECT_EQ(sent().size(), 7u);

  // Without keys nothing reaches the service.
  Computer bare;
  AccountState signed_in;
  signed_in.api_base = service.base();
  signed_in.account_id = kAccount;
  ASSERT_TRUE(state::save_account_state_file(bare.dir.path(), signed_in).ok());
  Account unenrolled = bare.open();
  const std::string not_enrolled = "This computer is not enrolled. Sign in first.";
  EXPECT_EQ(request_relay_ticket(unenrolled).error().display(), not_enrolled);
  EXPECT_EQ(fetch_relay_usage(unenrolled, 7).error().display(), not_enrolled);
  EXPECT_EQ(fetch_org_list(unenrolled).error().display(), not_enrolled);
  EXPECT_EQ(leave_org(unenrolled, kOrg).error().display(), not_enrolled);
  EXPECT_EQ(invite_to_org(unenrolled, kOrg, "a@example.com", "member").error().display(), not_enrolled);
  EXPECT_EQ(create_snapshot(unenrolled, std::nullopt).error().display(), not_enrolled);
  EXPECT_EQ(list_snapshots(unenrolled).error().display(), not_enrolled);
  // Still seven, so all seven calls without keys were stopped before sending.
  EXPECT_EQ(sent().size(), 7u);
}

// The id becomes part of the URL path, where a slash, a question mark or dots would lead to
// another route. The list also covers lower case, an empty id and one that is too long. The
// account is enrolled, so missing keys can't be the cause of a refusal.
TEST_F(ServiceRequestsTest, AnOrganisationIdIsCheckedBeforeItNamesThePath) {
  Account account = computer.enrol(service, kAccount);
  for (const std::string& org : std::vector<std::string>{"01J0000000000000000000/ORG", "01J00000000000000000?x=ORG", "../../v1/relay/ticket",
                                "01j00000000000000000000org", "", kOrg + "X"}) {
    SCOPED_TRACE(org);
    EXPECT_EQ(leave_org(account, org).error().display(), "That isn't an organization id.");
    EXPECT_EQ(invite_to_org(account, org, "a@example.com", "member").error().display(),
              "That isn't an organization id.");
  }
  // The byte 0xFF occurs in no valid UTF-8 text, so this address can't be put into a JSON body.
  // The organization id is good here, which lets the call reach the text check.
  auto bad_text = invite_to_org(account, kOrg, "a\xff@example.com", "member");
  ASSERT_FALSE(bad_text.ok());
  EXPECT_EQ(bad_text.error().display(), "The e-mail address or the role isn't valid text.");
  EXPECT_EQ(sent().size(), 0u);
}

}  // namespace
}  // namespace tq::account::test
