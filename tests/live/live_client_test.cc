// The Live client against a loopback HTTPS stand-in of the service with a
// certificate authority made for the run: exact paths, headers and JSON key
// order of what is sent; refusals, redirects, slow and oversized answers;
// which addresses and schemes are refused before any request; and that the
// token and link signatures never reach an error text or a log line.
#include <gtest/gtest.h>

#include <optional>

#include "common/log_capture.h"
#include "live/live_client.h"
#include "live_stub.h"

namespace tq::live {
namespace {

using testing::LiveStub;
using testing::LoggedRequest;

// A string that can't turn up by chance, so finding it in an error text or a log line proves a
// leak.
constexpr const char* kToken = "tok-SECRET-4711";

// The tests share one stub server, and SetUp wipes its request log and its plan, so counts such as
// "one request sent" hold for the current test alone. The account folder and the log capture are
// made anew for each test.
class LiveClientTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the server and its certificates are not made
  // again for each test. TearDownTestSuite deletes the stub after the last one.
  static void SetUpTestSuite() { stub_ = new LiveStub(); }
  static void TearDownTestSuite() {
    delete stub_;
    stub_ = nullptr;
  }

  void SetUp() override {
    // A failed assertion here ends SetUp, and googletest then skips the test body but still runs
    // TearDown.
    ASSERT_TRUE(stub_->ready());
    stub_->clear_requests();
    stub_->plan(nlohmann::json::object());
    // Capture starts last, once the stub is ready, and lasts until TearDown has looked through the
    // lines.
    logs_.emplace();
  }
  void TearDown() override {
    // logs_ is still empty when SetUp stopped at its first assertion, so it must be tested before
    // use.
    if (logs_) {
      // This search covers each test of the fixture, so a new test gets the check on logged tokens
      // without asking for it.
      for (const std::string& line : logs_->lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    }
    logs_.reset();
  }

  // Gives a client that can reach the stub and nothing has to be looked up in DNS. One limit
  // serves for launches, API calls and storage alike; the timeout test passes a short one.
  LiveClientOptions options(std::chrono::milliseconds time_limit = std::chrono::milliseconds(5000)) const {
    LiveClientOptions o;
    o.account_folder = account_.path();
    o.launch_time_limit = o.api_time_limit = o.storage_time_limit = time_limit;
    // The stub's certificate is signed by its own authority, which the system doesn't know, so
    // without this file the connections fail.
    o.transport.ca_file = stub_->ca_file();
    // Each entry reads name:port:address, the form libcurl uses, and sends a made-up host name to
    // the stub on the loopback address.
    o.transport.resolve = {"live.test:" + stub_->port() + ":127.0.0.1",
                           "storage.test:" + stub_->port() + ":127.0.0.1"};
    // An empty optional means the file may go out. A check has to be set even where a test doesn't
    // care about it, because a client without one clears nothing.
    o.outgoing_check = [](std::string_view, std::string_view) -> std::optional<std::string> { return std::nullopt; };
    return o;
  }

  // Launches take ClearedFiles, not plain UploadFiles, so tests pass their files through the
  // client's check here first. EXPECT is used because ASSERT returns without a value and so can't
  // stand in a function that returns one.
  ClearedFiles cleared(const LiveClient& client, std::vector<UploadFile> files) const {
    auto cleared = client.clear_files(std::move(files));
    EXPECT_TRUE(cleared.ok());
    return std::move(cleared).value();
  }
  // The last value, false, has the client use the token given here; the account sign-in test sets
  // it to true and leaves the token empty.
  LiveConfig config() const { return LiveConfig{stub_->base(), kToken, false}; }
  std::string url(const std::string& path) const { return stub_->base() + path; }

  // Checks what every failure must keep out of its text.
  static void expect_clean(const LiveError& e) {
    // The word "Bearer" is looked for as well, which would show that a request header was copied
    // into the text even if the token itself had been cut out.
    EXPECT_EQ(e.text().find(kToken), std::string::npos) << e.text();
    EXPECT_EQ(e.text().find("Bearer"), std::string::npos) << e.text();
  }

  // Static because the suite-wide set-up has no test object to work on; it stays null outside the
  // suite's run.
  static LiveStub* stub_;
  tq::testing::TempDir account_;
  std::optional<tq::testing::LogCapture> logs_;
};

LiveStub* LiveClientTest::stub_ = nullptr;

// A complete launch answer. An answer with status 200 that lacks these fields is treated as
// unreadable, as the end of the refusals test shows.
const char* kOutcome =
    R"({"first_launch":true,"project_id":"p1","name":"Harbor","slug":"harbor","url":"https://harbor.example",)"
    R"("version":1,"files":2,"total_bytes":30,"status":"live","summary":"Harbor is live."})";

TEST_F(LiveClientTest, LaunchSendsTheFilesInKeyOrderWithTheBearerToken) {
  stub_->plan({{"POST /v1/launch", {{"status", 200}, {"body", kOutcome}}}});
  const std::vector<UploadFile> files = {{"index.html", "<h1>Hi \"there\"</h1>\n", "utf8"},
                                         {"img/a.png", "iVBORw0KGgo=", "base64"}};
  LiveClient client(options());
  // The files are cleared by the same client that launches them. The last argument becomes
  // "publish" in the body.
  auto outcome = client.launch(config(), "Harbor", "folder", cleared(client, files), false);
  ASSERT_TRUE(outcome.ok()) << outcome.error().text();
  EXPECT_EQ(outcome->slug, "harbor");
  EXPECT_EQ(outcome->version, 1u);
  EXPECT_TRUE(outcome->first_launch);

  const std::vector<LoggedRequest> sent = stub_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/v1/launch");
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // An Expect header would have the client wait for the server's go-ahead before it sends the
  // body.
  EXPECT_FALSE(sent[0].header("Expect").has_value());
  // Compared as text, not as parsed JSON, so the order of the keys, the escapes and the absence of
  // blanks all count.
  EXPECT_EQ(sent[0].body,
            R"({"name":"Harbor","source":"folder","files":[{"path":"index.html","content":"<h1>Hi \"there\"</h1>\n",)"
            R"("encoding":"utf8"},{"path":"img/a.png","content":"iVBORw0KGgo=","encoding":"base64"}],)"
            R"("publish":false})");
}

// One table of calls with and without a body, each sent alone against a plan that answers that
// method and path.
TEST_F(LiveClientTest, ApiRequestsCarryExactlyTheirPathAndBody) {
  struct Case {
    const char* method;
    const char* path;
    // No value means no body and no Content-Type header. That is not tied to the method: DELETE
    // appears both ways below.
    std::optional<Json> body;
    const char* sent_body;
  } cases[] = {
      {"GET", "/v1/projects", std::nullopt, ""},
      {"POST", "/v1/storage/files/download", Json{{"key", "photos/cake.jpg"}, {"inline", true}},
       R"({"key":"photos/cake.jpg","inline":true})"},
      {"DELETE", "/v1/projects/maple-kitchen", Json{{"confirm", "maple-kitchen"}}, R"({"confirm":"maple-kitchen"})"},
      {"DELETE", "/v1/projects/maple-kitchen/domains/x.example", std::nullopt, ""},
      {"GET", "/v1/domains/search?q=caf%C3%A9%20bar", std::nullopt, ""},
  };
  LiveClient client(options());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    stub_->clear_requests();
    // The plan is keyed by method and path, query included, so a path that changed on its way
    // would miss its step.
    stub_->plan({{std::string(c.method) + " " + c.path, {{"status", 200}, {"body", R"({"ok":[1,2]})"}}}});
    auto answer = client.call(config(), c.method, c.path, c.body);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    // The client hands back parsed JSON; writing it out again gives a text to compare.
    EXPECT_EQ(answer->dump(), R"({"ok":[1,2]})");
    const std::vector<LoggedRequest> sent = stub_->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.method);
    // The path arrives as it was passed in: "caf%C3%A9%20bar" is neither decoded nor escaped a
    // second time.
    EXPECT_EQ(sent[0].path, c.path);
    EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kToken);
    // The download body has "key" before "inline". Sorted keys would give the reverse, so the Json
    // type has to keep the order of insertion.
    EXPECT_EQ(sent[0].body, c.sent_body);
    EXPECT_EQ(sent[0].header("Content-Type").has_value(), c.body.has_value());
  }
}

TEST_F(LiveClientTest, RefusalsAndUnreadableAnswers) {
  // The redirect points at the stub itself, so a client that followed it would leave a second
  // request in the log.
  const std::string elsewhere = url("/v1/elsewhere");
  struct Case {
    const char* name;
    Json step;
    LiveError::Kind kind;
    std::string code;
    // Only the beginning is compared, because the details after "unexpected answer: " are not
    // fixed by this test.
    std::string text_begins;
  } cases[] = {
      {"a redirect is not followed and is no answer",
       {{"status", 302}, {"location", elsewhere}, {"body", "{}"}}, LiveError::Kind::kApi, "live_error",
       "TavelQuorn Live answered with HTTP 302"},
      {"403 with the service's error body",
       {{"status", 403}, {"body", R"({"error":{"code":"forbidden","message":"That site isn't yours."}})"}},
       LiveError::Kind::kApi, "live_forbidden", "That site isn't yours."},
      {"502 with an HTML page", {{"status", 502}, {"type", "text/html"}, {"body", "<html>Bad gateway</html>"}},
       LiveError::Kind::kApi, "live_error", "TavelQuorn Live answered with HTTP 502"},
      {"200 that is not JSON", {{"status", 200}, {"type", "text/html"}, {"body", "<html>hello</html>"}},
       LiveError::Kind::kUnreachable, "live_unreachable", "could not reach TavelQuorn Live: unexpected answer: "},
  };
  LiveClient client(options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_->clear_requests();
    stub_->plan({{"GET /v1/projects", c.step}});
    auto answer = client.call(config(), "GET", "/v1/projects", std::nullopt);
    ASSERT_FALSE(answer.ok());
    // The kind separates a service that refused from an answer that can't be used: a 502 page is
    // kApi, but a 200 that isn't JSON is kUnreachable.
    EXPECT_EQ(answer.error().kind, c.kind);
    // The service's own code is kept behind a prefix, "forbidden" becoming "live_forbidden"; an
    // answer without a readable error body gets the general "live_error".
    EXPECT_EQ(answer.error().error_code(), c.code);
    EXPECT_EQ(answer.error().text().substr(0, c.text_begins.size()), c.text_begins);
    expect_clean(answer.error());
    const std::vector<LoggedRequest> sent = stub_->requests();
    // One request also means that a refusal is not tried again.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/v1/projects");
  }

  // This answer is valid JSON with status 200 but has none of the launch fields, so launch must
  // refuse it and not return an outcome with empty fields.
  stub_->plan({{"POST /v1/launch", {{"status", 200}, {"body", R"({"ok":true})"}}}});
  auto launched = client.launch(config(), "Harbor", "inline", cleared(client, {{"index.html", "x", "utf8"}}), true);
  ASSERT_FALSE(launched.ok());
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(launched.error().text().rfind("could not reach TavelQuorn Live: unexpected answer: ", 0), 0u)
      << launched.error().text();
}

TEST_F(LiveClientTest, ASlowAnswerRunsOutOfTime) {
  stub_->plan({{"GET /v1/projects", {{"status", 200}, {"slow", 10}}},
               {"GET /v1/domains/search?q=QUERY-SECRET-7", {{"status", 200}, {"slow", 10}}},
               {"GET /slow?X-Signature=SIG-SECRET-99", {{"status", 200}, {"slow", 10}}}});
  // The limit of 300 ms is far shorter than the stub's slow answers and keeps the test quick.
  LiveClient client(options(std::chrono::milliseconds(300)));
  for (const char* path : {"/v1/projects", "/v1/domains/search?q=QUERY-SECRET-7"}) {
    SCOPED_TRACE(path);
    auto answer = client.call(config(), "GET", path, std::nullopt);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, LiveError::Kind::kUnreachable);
    EXPECT_NE(answer.error().text().find("timed out"), std::string::npos) << answer.error().text();
    // A search holds what the user typed, so the text must not quote the query of the address that
    // timed out.
    EXPECT_EQ(answer.error().text().find("QUERY-SECRET-7"), std::string::npos) << answer.error().text();
    expect_clean(answer.error());
  }

  // A signed link gives access to whoever holds it, so its signature is kept out of error texts
  // just as the token is.
  auto fetched = client.http_get(config(), url("/slow?X-Signature=SIG-SECRET-99"), 1000);
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().kind, LiveError::Kind::kUnreachable);
  EXPECT_EQ(fetched.error().text().find("SIG-SECRET-99"), std::string::npos) << fetched.error().text();
}

TEST_F(LiveClientTest, DownloadsStopOneBytePastTheCap) {
  // The cap is inclusive: 4096 bytes pass and 4097 do not. The plan has a file on each side of
  // that edge and one well past it.
  constexpr uint64_t kCap = 4096;
  stub_->plan({{"GET /files/exact?sig=1", {{"status", 200}, {"length", kCap}}},
               {"GET /files/over?sig=1", {{"status", 200}, {"length", kCap + 1000}}},
               {"GET /files/one-over?sig=1", {{"status", 200}, {"length", kCap + 1}}},
               {"GET /files/moved", {{"status", 302}, {"location", url("/files/exact?sig=1")}, {"body", "moved"}}},
               {"GET /files/broken", {{"status", 500}, {"body", "oops"}}}});
  LiveClient client(options());
  auto exact = client.http_get(config(), url("/files/exact?sig=1"), kCap);
  ASSERT_TRUE(exact.ok()) << exact.error().text();
  EXPECT_EQ(*exact, std::string(kCap, 'x'));

  for (const char* path : {"/files/over?sig=1", "/files/one-over?sig=1"}) {
    SCOPED_TRACE(path);
    auto over = client.http_get(config(), url(path), kCap);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind, LiveError::Kind::kTooLarge);
    // Reading ends at the first byte over the cap, so the file of 5096 bytes is reported as 4097,
    // the same as the file that is one byte over.
    EXPECT_EQ(over.error().bytes, kCap + 1);
    EXPECT_EQ(over.error().error_code(), "live_upload_too_large");
    // The limit is printed in units of 1048576 bytes: 4096 / 1048576 = 0.00390625.
    EXPECT_EQ(over.error().text(), "this file is over the 0.00390625 MB limit for one download");
  }

  struct Refusal {
    const char* path;
    const char* code;
    const char* text;
  } refusals[] = {
      {"/files/missing", "live_storage_not_found", "no file at that path in storage"},
      {"/files/moved", "live_storage_download", "storage refused the download (HTTP 302)"},
      {"/files/broken", "live_storage_download", "storage refused the download (HTTP 500)"},
  };
  // /files/missing has no step in the plan. Its refusal has a code of its own, while the redirect
  // and the 500 share one and differ in the status named in the text.
  for (const Refusal& r : refusals) {
    auto got = client.http_get(config(), url(r.path), kCap);
    ASSERT_FALSE(got.ok()) << r.path;
    EXPECT_EQ(got.error().error_code(), r.code);
    EXPECT_EQ(got.error().text(), r.text);
  }
  for (const LoggedRequest& sent : stub_->requests()) {
    EXPECT_EQ(sent.method, "GET");
    // Storage links carry their own signature, and the token is meant for the service, so it must
    // not go to the storage host.
    EXPECT_FALSE(sent.header("Authorization").has_value()) << sent.path;
  }
  // The redirect was not followed: one request for the moved file, and the
  // exact file fetched once only, by the test itself.
  int exact_fetches = 0;
  // The comparison gives 0 or 1, so the sum is the number of matching requests.
  for (const LoggedRequest& sent : stub_->requests()) exact_fetches += sent.path == "/files/exact?sig=1";
  EXPECT_EQ(exact_fetches, 1);
}

// Whatever road a file takes, the check sees it as it lies on disk (a
// launch's base64 decoded) under the name it is sent as, and a client made
// without a check clears nothing.
TEST_F(LiveClientTest, OnlyCheckedContentIsCleared) {
  LiveClientOptions o = options();
  // Filled by the check below through a reference, so it is declared ahead of the client and
  // outlives it.
  std::vector<std::pair<std::string, std::string>> judged;
  o.outgoing_check = [&](std::string_view name, std::string_view bytes) -> std::optional<std::string> {
    // The name and bytes come in as views, so they are copied here and can be compared after the
    // call has returned.
    judged.emplace_back(name, bytes);
    if (bytes.find("secret") != std::string_view::npos) return std::string("holds a secret");
    return std::nullopt;
  };
  LiveClient client(o);
  // "c2VjcmV0" is base64 for "secret". The check finds the word only if the client decodes the
  // content before judging it.
  auto refused = client.clear_files({{"index.html", "<h1>Hi</h1>", "utf8"}, {"a.bin", "c2VjcmV0", "base64"}});
  ASSERT_FALSE(refused.ok());
  // One refused file refuses the whole set: index.html passed, yet no cleared files come back. The
  // error names the file and repeats the check's reason.
  EXPECT_EQ(refused.error(), (RefusedFile{"a.bin", "holds a secret"}));
  EXPECT_EQ(judged, (std::vector<std::pair<std::string, std::string>>{{"index.html", "<h1>Hi</h1>"},
                                                                       {"a.bin", "secret"}}));
  // Base64 in a form other decoders may read as other bytes, and another
  // encoding, are refused unjudged: judging nothing and sending it whole
  // let a wrapped key out.
  judged.clear();
  // The first holds "secret" with a line feed in its base64, the second has an unknown encoding.
  // collect_launch_files turns wrapped base64 into the padded form, but clear_files does not rely
  // on that.
  for (const UploadFile& file : {UploadFile{"b.bin", "c2Vj\ncmV0", "base64"}, UploadFile{"c.bin", "c2VjcmV0", "latin1"}}) {
    auto unread = client.clear_files({file});
    ASSERT_FALSE(unread.ok()) << file.path;
    EXPECT_EQ(unread.error(), (RefusedFile{file.path, "isn't in padded base64, the one form this program checks"}));
  }
  EXPECT_TRUE(judged.empty());
  // Bytes bound for storage go through the same check, as they are and with no encoding to undo.
  auto stored = client.clear_bytes("notes/a.txt", "secret");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().name, "notes/a.txt");
  EXPECT_TRUE(client.clear_bytes("notes/b.txt", "plain").ok());

  LiveClientOptions unchecked = options();
  // With no check set the client refuses, so a forgotten option blocks sending instead of letting
  // files out unjudged.
  unchecked.outgoing_check = nullptr;
  LiveClient blind(unchecked);
  EXPECT_FALSE(blind.clear_files({{"index.html", "x", "utf8"}}).ok());
  EXPECT_FALSE(blind.clear_bytes("a.txt", "x").ok());
  // Clearing is done locally and sends nothing, whether the files pass or not.
  EXPECT_TRUE(stub_->requests().empty());
}

TEST_F(LiveClientTest, UploadsSendTheBytesWithTheirTypeAndNoCredentials) {
  stub_->plan({{"PUT /up/cake.png?sig=2", {{"status", 200}, {"body", ""}}},
               {"PUT /up/denied.png?sig=2", {{"status", 403}, {"body", "no"}}}});
  LiveClient client(options());
  // The length of 11 is needed to keep the three NUL bytes at the end; they show that the upload
  // doesn't treat its content as a C string.
  const std::string bytes("\x89PNG\r\n\x1a\n\0\0\0", 11);
  const auto file = client.clear_bytes("cake.png", bytes);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(client.http_put(config(), url("/up/cake.png?sig=2"), *file, "image/png").ok());
  // The same cleared file is sent a second time, so the first upload must not have used it up.
  auto denied = client.http_put(config(), url("/up/denied.png?sig=2"), *file, "image/png");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().error_code(), "live_storage_upload");
  EXPECT_EQ(denied.error().text(), "storage refused the upload (HTTP 403)");

  const std::vector<LoggedRequest> sent = stub_->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].path, "/up/cake.png?sig=2");
  EXPECT_EQ(sent[0].body, bytes);
  // The type is the one passed to http_put, as nothing else in the call states it.
  EXPECT_EQ(sent[0].header("Content-Type"), "image/png");
  EXPECT_FALSE(sent[0].header("Authorization").has_value());
}

TEST_F(LiveClientTest, AddressesRefusedBeforeAnyRequest) {
  stub_->plan({{"GET /files/a?sig=3", {{"status", 200}, {"body", "hello"}}}});
  LiveClient client(options());
  // This service has a public-looking name, though the resolve entries in options() lead it to the
  // stub. The client has to judge by the address it connects to as well as by the name.
  const LiveConfig remote{"https://live.test:" + stub_->port(), kToken, false};
  struct Case {
    const char* name;
    LiveConfig config;
    std::string url;
    std::string text_part;
  } cases[] = {
      {"a file link", config(), "file:///etc/passwd", "only https"},
      {"plain http for a service that is not on this computer", remote,
       "http://127.0.0.1:" + stub_->port() + "/files/a?sig=3", "only https"},
      {"a name of the public service that resolves to this computer", remote,
       "https://storage.test:" + stub_->port() + "/files/a?sig=3", "refused to connect to 127.0.0.1"},
  };
  // The text must say which rule refused the link, so that a plain connection failure can't pass
  // for a refusal, and must still leave out the link's query.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = client.http_get(c.config, c.url, 1000);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, LiveError::Kind::kUnreachable);
    EXPECT_NE(got.error().text().find(c.text_part), std::string::npos) << got.error().text();
    EXPECT_EQ(got.error().text().find("sig=3"), std::string::npos) << got.error().text();
  }
  // The rule on addresses holds for API calls as well as for links, which also keeps the token
  // from going to whatever listens on this computer.
  auto api = client.call(remote, "GET", "/v1/projects", std::nullopt);
  ASSERT_FALSE(api.ok());
  EXPECT_NE(api.error().text().find("refused to connect to 127.0.0.1"), std::string::npos) << api.error().text();
  // The plan has an answer ready for this path, so an empty log shows that the client stopped
  // before sending.
  EXPECT_TRUE(stub_->requests().empty());

  // A service on this computer may hand out links on this computer.
  auto local = client.http_get(config(), "https://storage.test:" + stub_->port() + "/files/a?sig=3", 1000);
  // The link is the same as in the third case above; only the service's own address differs, and
  // that decides whether a loopback address is allowed.
  ASSERT_TRUE(local.ok()) << local.error().text();
  EXPECT_EQ(*local, "hello");
}

TEST_F(LiveClientTest, TheSystemRootsDoNotTrustTheTestAuthority) {
  LiveClientOptions o = options();
  // With no file given, the system's roots apply. The failure shows that certificates are really
  // checked and that the other tests get through because of the authority file.
  o.transport.ca_file.reset();
  LiveClient client(o);
  auto answer = client.call(config(), "GET", "/v1/projects", std::nullopt);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, LiveError::Kind::kUnreachable);
  // The TLS handshake fails before HTTP starts, so no request and no token reach the server.
  EXPECT_TRUE(stub_->requests().empty());
}

TEST_F(LiveClientTest, SignInThroughTheAccount) {
  // The empty token and the true flag make the client ask account_tokens for a sign-in.
  const LiveConfig through_account{stub_->base(), "", true};
  {
    // options() sets no account_tokens, and the client treats that as not signed in instead of
    // sending a request without a token.
    LiveClient client(options());
    auto answer = client.call(through_account, "GET", "/v1/projects", std::nullopt);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().error_code(), "live_sign_in");
    EXPECT_EQ(answer.error().text(), "Sign in to TavelQuorn to use Live.");
    EXPECT_TRUE(stub_->requests().empty());
  }
  // Each stage of getting a token has its own text. The detail "damaged" is repeated for kOpen and
  // kFetch but dropped for kNotSignedIn, where signing in is all the user has to do.
  struct Case {
    AccountTokenError::Stage stage;
    const char* text;
  } cases[] = {
      {AccountTokenError::Stage::kOpen, "Couldn't open the TavelQuorn account: damaged"},
      {AccountTokenError::Stage::kNotSignedIn, "Sign in to TavelQuorn to use Live."},
      {AccountTokenError::Stage::kFetch, "Couldn't get a TavelQuorn sign-in for Live: damaged"},
  };
  for (const Case& c : cases) {
    LiveClientOptions o = options();
    o.account_tokens = [stage = c.stage](const std::filesystem::path&) -> Result<std::string, AccountTokenError> {
      return make_err(AccountTokenError{stage, "damaged"});
    };
    auto answer = LiveClient(o).call(through_account, "GET", "/v1/projects", std::nullopt);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().text(), c.text);
  }
  stub_->plan({{"GET /v1/projects", {{"status", 200}, {"body", "[]"}}}});
  LiveClientOptions o = options();
  std::filesystem::path asked;
  // Stands in for the account: it notes the folder it was asked about and returns a token, which
  // must then appear in the request.
  o.account_tokens = [&asked](const std::filesystem::path& folder) -> Result<std::string, AccountTokenError> {
    asked = folder;
    return std::string("short-lived");
  };
  auto answer = LiveClient(o).call(through_account, "GET", "/v1/projects", std::nullopt);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  // The folder comes from account_folder in the options, so the client has to pass it on
  // unchanged.
  EXPECT_EQ(asked, account_.path());
  ASSERT_EQ(stub_->requests().size(), 1u);
  EXPECT_EQ(stub_->requests()[0].header("Authorization"), "Bearer short-lived");
}

}  // namespace
}  // namespace tq::live
