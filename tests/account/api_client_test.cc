// The account-service client against the loopback service: signed requests
// that the service verifies (headers, time window, fresh nonces), answers
// mapped to ApiError exactly, and the paths and ids it refuses before any
// request is made.
#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "account/api_client.h"
#include "account/ids.h"
#include "account/transfer.h"
#include "base/version.h"
#include "account_service.h"
#include "crypto/sha256.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::account::test {
namespace {

// Sends real requests through ApiClient to a loopback service and checks both the mapped answer
// and the service's own log of what arrived. Each fixture test gets a fresh service with one
// registered device, so its request log starts empty; control calls are not logged. A switches
// call replaces the earlier switches, which then hold until the next one, and indexes into the log
// count the calls made before it, so the order of calls matters. The remaining tests check signing
// text, ids, upload headers and transfer addresses without a service.
std::string header_of(const Json& request, const std::string& name) {
  for (const auto& h : request["headers"]) {
    // Names are compared exactly, including case, and the first match wins.
    if (h[0] == name) return h[1];
  }
  // A visible marker lets a test assert that a header is absent, as with Content-Type on a GET.
  return "<none>";
}

class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty base the service object has no client, and the control call below would go
    // through a null pointer. A fatal failure in SetUp also keeps the test body from running.
    ASSERT_FALSE(service.base().empty());
    service.register_device(kAccount, device);
  }
  AccountService service;
  TestDevice device;
};

TEST_F(ApiClientTest, SignedRequestsVerifyAtTheServiceAndNeverRepeatANonce) {
  const ApiClient client = ApiClient::create(service.base()).value();
  for (int i = 0; i < 2; ++i) {
    auto answer = client.get("/v1/roster?after=0", &device.signing);
    ASSERT_TRUE(answer.ok()) << answer.error().display();
    // No roster was seeded, so the head is still 0.
    EXPECT_EQ((*answer)["head_seq"], 0);
  }
  const Json body = json_literal(R"json({"version":1})json");
  // This bad_request comes from the service: the request does go out, and it is the third entry in
  // the log below.
  ASSERT_TRUE(client.send("PUT", "/v1/share-keys", &body, &device.signing).error().code == "bad_request");

  const Json log = service.requests();
  ASSERT_EQ(log.size(), 3u);
  std::set<std::string> nonces, signatures;
  for (const auto& r : log) {
    EXPECT_EQ(header_of(r, "X-TQ-Device"), device.id());
    EXPECT_EQ(header_of(r, "X-TQ-Nonce").size(), 24u);
    // A 64-byte signature is 512 bits, which takes 86 base64url characters at 6 bits each, without
    // padding.
    EXPECT_EQ(header_of(r, "X-TQ-Signature").size(), 86u);
    EXPECT_EQ(header_of(r, "Accept"), "application/json");
    EXPECT_EQ(header_of(r, "User-Agent"), std::string("tavelquorn-engine/") + kProductVersion);
    nonces.insert(header_of(r, "X-TQ-Nonce"));
    signatures.insert(header_of(r, "X-TQ-Signature"));
  }
  // A set drops duplicates, so three entries mean three different nonces. The two GETs are
  // otherwise the same and may fall in the same second, so the nonce is what keeps their
  // signatures apart.
  EXPECT_EQ(nonces.size(), 3u);
  EXPECT_EQ(signatures.size(), 3u);
  EXPECT_EQ(header_of(log[0], "Content-Type"), "<none>");
  EXPECT_EQ(header_of(log[2], "Content-Type"), "application/json");
  // The body signed is the body sent: the service checked its hash.
  EXPECT_EQ(log[2]["body"], R"({"version":1})");
}

// Calls one after another, from clients made anew each time as an opened
// account makes them, go out on one kept connection; one whose kept
// connection the service closes unanswered goes out again on a fresh one,
// its signed body whole.
TEST_F(ApiClientTest, CallsShareAKeptConnectionAndOneItLosesIsSentAfresh) {
  // Reading the state is itself a call to the service, and it must not open a connection either,
  // or the counts below would drift.
  const auto connections = [&] { return service.read("state")["connections"].get<int>(); };
  const int before = connections();
  for (int i = 0; i < 5; ++i) {
    // The client is gone at the end of each round, so the connection has to be kept somewhere that
    // outlives it.
    auto answer = ApiClient::create(service.base()).value().get("/v1/roster?after=0", &device.signing);
    ASSERT_TRUE(answer.ok()) << answer.error().display();
  }
  EXPECT_EQ(connections(), before);

  service.switches({{"drop_kept", 1}});
  // A request with a body is used here because sending again is only right if the whole body goes
  // out a second time.
  const Json upload = {{"sha256", std::string(64, 'a')}, {"bytes", 5}};
  auto answer = ApiClient::create(service.base()).value().post("/v1/sync/uploads", upload, &device.signing);
  ASSERT_TRUE(answer.ok()) << answer.error().display();
  EXPECT_EQ((*answer)["exists"], false);
  const Json state = service.read("state");
  EXPECT_EQ(state["dropped_kept"], 1);
  // Exactly one more connection: the lost one was replaced once, and the calls after it reused the
  // replacement.
  EXPECT_EQ(state["connections"], before + 1);
  EXPECT_EQ(service.requests().back()["body"], upload.dump());
}

TEST(ApiClient, SigningTextIsSixLinesOverTheExactPathAndBody) {
  // The lines are a label, the method, the path with its query, the time, the nonce and the body's
  // hash, with no line break after the last. A request without a body still signs a hash, the
  // SHA-256 of zero bytes shown here.
  EXPECT_EQ(request_signing_text("GET", "/v1/roster?after=0", 1700000000, "n", crypto::sha256_hex({})),
            "TQ api 1\nGET\n/v1/roster?after=0\n1700000000\nn\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(ApiClientTest, TheServiceRefusesWhatItCannotTrust) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  struct Case {
    const char* name;
    // Replaces the client's clock only. The service keeps real time, so the shift shows up as the
    // age of the signed timestamp.
    std::function<int64_t()> clock;
    bool signed_request;
    const char* code;
  };
  // Has keys of its own but is never registered, so a well-formed signature from it still has no
  // account behind it.
  TestDevice stranger;
  // The window lies between the two distances tried: 60 seconds off is accepted, 3600 is not, in
  // either direction.
  const Case cases[] = {
      {"an hour slow", [now] { return now - 3600; }, true, "stale_request"},
      {"an hour fast", [now] { return now + 3600; }, true, "stale_request"},
      {"within the window", [now] { return now - 60; }, true, nullptr},
      {"unsigned", {}, false, "unsigned"},
  };
  for (const Case& c : cases) {
    const ApiClient client = ApiClient::create(service.base(), {}, c.clock).value();
    auto answer = client.get("/v1/roster?after=0", c.signed_request ? &device.signing : nullptr);
    if (c.code == nullptr) {
      EXPECT_TRUE(answer.ok()) << c.name;
      continue;
    }
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error().code, c.code) << c.name;
    EXPECT_EQ(answer.error().status, 401) << c.name;
  }
  const ApiClient client = ApiClient::create(service.base()).value();
  EXPECT_EQ(client.get("/v1/roster?after=0", &stranger.signing).error().code, "unknown_device");

  // The same signed request sent again, headers and all, is a replay.
  const Json first = service.requests()[2];  // the one within the window
  http::HttpRequest again;
  again.method = "GET";
  again.url = service.base() + first["path"].get<std::string>();
  again.read_limit = 1 << 16;
  for (const auto& h : first["headers"]) {
    const std::string name = h[0];
    // Only the signing headers are needed to repeat the request, since the other headers are not
    // part of the signed text.
    if (name.rfind("X-TQ-", 0) == 0) again.headers.push_back(name + ": " + h[1].get<std::string>());
  }
  // The agent is used directly because ApiClient would sign again with a new nonce, and nothing
  // would be repeated.
  const http::HttpAgent agent({}, std::chrono::seconds(10), false);
  auto replayed = agent.perform(again, http::AddressRules{true});
  ASSERT_TRUE(replayed.ok());
  EXPECT_EQ(replayed->status, 401);
  // Stale and unsigned requests are answered with 401 as well, so the body has to name the replay.
  EXPECT_NE(replayed->body.find("replayed_nonce"), std::string::npos) << replayed->body;
}

TEST_F(ApiClientTest, AnswersMapToApiErrors) {
  const ApiClient client = ApiClient::create(service.base()).value();
  struct Case {
    const char* name;
    Json switches;
    // An empty message here means the text is not compared, only the code and status.
    ApiError expected;
  };
  const Case cases[] = {
      {"not JSON", json_literal(R"json({"not_json":true})json"), {"bad_response", "", 0}},
      {"an HTML error page", json_literal(R"json({"status":502})json"),
       {"http_error", "The TavelQuorn service is unavailable right now. Try again in a few minutes. (HTTP 502)", 502}},
      {"a service that is down", json_literal(R"json({"status":503})json"),
       {"http_error", "The TavelQuorn service is unavailable right now. Try again in a few minutes. (HTTP 503)", 503}},
      {"a service in trouble", json_literal(R"json({"status":500})json"),
       {"http_error", "The TavelQuorn service ran into a problem of its own. Try again in a few minutes. (HTTP 500)",
        500}},
      {"too many requests", json_literal(R"json({"status":429})json"),
       {"http_error",
        "The TavelQuorn service is getting too many requests from this computer. Wait a minute, then try again. "
        "(HTTP 429)",
        429}},
      {"the service's error", Json::object(), {"not_found", "no such route: /v1/nothing", 404}},
  };
  for (const Case& c : cases) {
    // Each row's switches take the place of the previous row's. The last row passes an empty
    // object so that the service's own 404 comes through.
    service.switches(c.switches);
    auto answer = client.get("/v1/nothing", &device.signing);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error().code, c.expected.code) << c.name;
    EXPECT_EQ(answer.error().status, c.expected.status) << c.name;
    if (!c.expected.message.empty()) {
      EXPECT_EQ(answer.error().message, c.expected.message) << c.name;
    }
  }
  service.switches(json_literal(R"json({"not_json":true})json"));
  // Only the prefix is fixed; what follows depends on where reading the body failed.
  EXPECT_EQ(client.get("/v1/roster?after=0", &device.signing).error().message.rfind("unreadable response: ", 0), 0u);

  // A redirect is not followed: its own answer is the answer.
  service.switches({{"redirect", service.base() + "/v1/_test/requests"}});
  auto moved = client.get("/v1/roster?after=0", &device.signing);
  ASSERT_TRUE(moved.ok()) << moved.error().display();
  // The redirect points at the request log, so a client that followed it would return that log
  // instead of this object.
  EXPECT_EQ(*moved, Json(json_literal(R"json({"moved":true})json")));

  // Odd headers around a good answer change nothing.
  service.switches(json_literal(R"json({"odd_headers":true})json"));
  EXPECT_TRUE(client.get("/v1/roster?after=0", &device.signing).ok());
  service.switches(Json::object());

  // Creating a client contacts nobody, so an address where nothing answers is only noticed by the
  // first call.
  const ApiClient nowhere = ApiClient::create("http://127.0.0.1:1").value();
  const ApiError e = nowhere.get("/v1/roster?after=0", &device.signing).error();
  EXPECT_EQ(e.code, "network");
  EXPECT_EQ(e.message.rfind("couldn't reach http://127.0.0.1:1: ", 0), 0u);
  // No HTTP answer arrived, so there is no status to give. An unreadable answer also has status 0,
  // and the code tells the two apart.
  EXPECT_EQ(e.status, 0);
}

// A body is read by one set of rules: an answer that one reader could take
// one way and another reader another way is no answer, and an error body
// like that carries no code of the service's.
TEST_F(ApiClientTest, BodiesThatReadTwoWaysAreRefused) {
  const ApiClient client = ApiClient::create(service.base()).value();
  struct Row {
    int status;
    std::string body;
    std::optional<Json> answer;  // none: refused with the error below
    ApiError error;
    // When this is empty the whole message is compared with error; otherwise only the prefix and
    // this part of it are.
    std::string cause;  // what the "unreadable response" message names
  };
  // In the second row a reader that keeps the first head_seq gets 0 and one that keeps the last
  // gets 5, so the body is refused. In the last row the code could be conflict or gone, so neither
  // is reported and the error falls back to http_error with the 409 kept.
  const std::vector<Row> rows = {
      {200, R"({"head_seq":5,"entries":[]})", Json{{"head_seq", 5}, {"entries", Json::array()}}, {}, ""},
      {200, R"({"head_seq":0,"head_seq":5})", std::nullopt, {"bad_response", "", 0}, "duplicate field `head_seq`"},
      {200, R"({"entries":[{"seq":1,"seq":2}]})", std::nullopt, {"bad_response", "", 0}, "duplicate field `seq`"},
      {200, R"({"head_seq":0} {"head_seq":5})", std::nullopt, {"bad_response", "", 0}, "trailing characters"},
      {409, R"({"code":"conflict","message":"taken"})", std::nullopt, {"conflict", "taken", 409}, ""},
      {409, R"({"code":"conflict","message":"taken","code":"gone"})", std::nullopt,
       {"http_error", "The TavelQuorn service refused the request. If it keeps happening, update TavelQuorn. (HTTP 409)",
        409},
       ""},
  };
  for (const Row& row : rows) {
    service.switches({{"raw_answer", {{"status", row.status}, {"body", row.body}}}});
    auto answer = client.get("/v1/roster?after=0", &device.signing);
    if (row.answer) {
      ASSERT_TRUE(answer.ok()) << row.body << ": " << answer.error().display();
      EXPECT_EQ(*answer, *row.answer) << row.body;
      continue;
    }
    ASSERT_FALSE(answer.ok()) << row.body << " was read as " << answer->dump();
    EXPECT_EQ(answer.error().code, row.error.code) << row.body;
    EXPECT_EQ(answer.error().status, row.error.status) << row.body;
    if (row.cause.empty()) {
      EXPECT_EQ(answer.error().message, row.error.message) << row.body;
    } else {
      EXPECT_EQ(answer.error().message.rfind("unreadable response: ", 0), 0u) << answer.error().message;
      EXPECT_NE(answer.error().message.find(row.cause), std::string::npos) << answer.error().message;
    }
  }
  service.switches(Json::object());
}

TEST_F(ApiClientTest, MalformedPathsAndHeadersAreRefusedBeforeAnyRequest) {
  const ApiClient client = ApiClient::create(service.base()).value();
  // A space or line break would end the request target early, and a fragment is not sent to a
  // server. Refusing them keeps the path that is signed the same as the path that is sent.
  for (const char* path : {"/v2/roster", "v1/roster", "/v1/a b", "/v1/a\r\nX-Evil: 1", "/v1/#x", "/v1/\x7f"}) {
    EXPECT_EQ(client.get(path, &device.signing).error().code, "bad_request") << path;
  }
  for (const ApiHeader& h : {ApiHeader{"X-A", "1\r\nX-Evil: 2"}, ApiHeader{"X-A\n", "1"}, ApiHeader{"", "1"},
                             ApiHeader{"X-A: b", "1"}, ApiHeader{"X-A", std::string("a\0b", 3)}}) {
    EXPECT_EQ(client.send("GET", "/v1/roster?after=0", nullptr, &device.signing, h).error().code, "bad_request");
  }
  // The service answers with bad_request too, so the code alone doesn't show who refused. The
  // empty log does: none of these calls left the client.
  EXPECT_TRUE(service.requests().empty());
  // A private network address is still another computer, so plain http is refused there as well.
  EXPECT_EQ(ApiClient::create("http://192.168.1.1").error().message, "plain http is only allowed for localhost");
}

TEST(AccountIds, StrictPatternsAndPercentEncoding) {
  struct Case {
    std::string text;
    bool ulid;
    bool device;
  };
  // A ULID is 26 characters of 5 bits, 130 bits for a 128-bit value, so the first character can be
  // at most 7: the row starting with 7 passes and the one starting with 8 fails. Lower case and a
  // length of 25 are refused too. A device id is 64 characters in lower case, so neither kind can
  // be taken for the other.
  const Case cases[] = {
      {"01J0000000000000000000ACCT", true, false},
      {"71J0000000000000000000ACCT", true, false},
      {"81J0000000000000000000ACCT", false, false},
      {"01j0000000000000000000acct", false, false},
      {"01J000000000000000000ACCTI", false, false},  // I, L, O and U are not in the alphabet
      {"01J000000000000000000ACCT", false, false},
      {"..", false, false},
      {"../../../../etc/passwd0000", false, false},
      {std::string(64, 'a'), false, true},
      {std::string(64, 'A'), false, false},
      {std::string(63, 'a'), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_ulid(c.text), c.ulid) << c.text;
    EXPECT_EQ(is_device_id(c.text), c.device) << c.text;
  }
  // Each reserved byte becomes a percent sign and two hex digits, so a slash, 0x2F, turns into
  // %2F. The percent sign is encoded too, which lets decoding give back the same text.
  EXPECT_EQ(url_segment("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");
  EXPECT_EQ(url_segment("Az09-._~"), "Az09-._~");
  // Dots need no encoding, so this comes out unchanged; it is the id patterns above that refuse
  // it.
  EXPECT_EQ(url_segment(".."), "..");
}

}  // namespace
}  // namespace tq::account::test

namespace tq::account::test {
namespace {

TEST(Transfers, UploadHeadersFromTheServiceAreTakenOnlyWhenSafe) {
  const nlohmann::ordered_json good = json_literal(R"json({"x-amz-meta-a":"1","Host":"evil.example","Connection":"close","Content-Type":"application/octet-stream","Transfer-Encoding":"chunked","content-length":"5"})json");
  // Headers about the connection, the host and the body's length or framing are left out whatever
  // their case, as the lower-case content-length shows. The other two keep their order and
  // spelling.
  EXPECT_EQ(upload_header_lines(good).value(),
            (std::vector<std::string>{"x-amz-meta-a: 1", "Content-Type: application/octet-stream"}));
  // One bad header refuses the whole set. The NUL row passes its length explicitly, because a
  // plain literal would end at the NUL and look valid. An array is refused even when it has no
  // elements.
  for (const nlohmann::ordered_json& bad :
       {nlohmann::ordered_json(json_literal(R"json({"X-A":"1\r\nHost: evil"})json")), nlohmann::ordered_json(json_literal(R"json({"X-A\n":"1"})json")),
        nlohmann::ordered_json{{"X-A", std::string("a\0b", 3)}}, nlohmann::ordered_json(json_literal(R"json({"X A":"1"})json")),
        nlohmann::ordered_json(json_literal(R"json({"X-A":5})json")), nlohmann::ordered_json::array()}) {
    EXPECT_EQ(upload_header_lines(bad).error().code, "bad_upload_headers") << bad.dump();
  }
  // Null is accepted and means that there are no extra headers.
  EXPECT_TRUE(upload_header_lines(nullptr)->empty());
}

TEST(Transfers, AddressesMustBeHttpsOrThisComputer) {
  // A transfer address may have a path and a query, unlike the API base, since it names one stored
  // object.
  EXPECT_FALSE(check_transfer_url("https://storage.example/b?sig=1")->local_service);
  EXPECT_TRUE(check_transfer_url("http://127.0.0.1:9/b")->local_service);
  for (const char* bad :
       {"http://storage.example/b", "ftp://x/b", "file:///etc/passwd", "https://u:p@x/b", "nothing"}) {
    // User names and plain http to another host are refused as for the API base, but under a code
    // of their own.
    EXPECT_EQ(check_transfer_url(bad).error().code, "bad_transfer_url") << bad;
  }
}

}  // namespace
}  // namespace tq::account::test
