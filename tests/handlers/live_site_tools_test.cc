// The whole-site tools against the loopback Live stand-in: the exact
// request each makes (method, path, body or none), what it answers, and
// that a refused site name or a mismatched confirmation sends nothing.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "handlers/live/live_site_tools.h"
#include "live_site_fixture.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::handlers::testing {
namespace {

using LiveSiteTools = LiveSiteFixture;

// Holds the parts of a recorded request that the tests compare. Headers are left out because
// expect_token_only_on_api_requests() checks them on the stub's own records. The strings are
// copies, so clearing the stub later does not touch them.
struct Sent {
  std::string method;
  std::string path;
  std::string body;
};

// Keeps the order in which the stub lists its requests, so a comparison by index also checks the
// order of the calls.
std::vector<Sent> sent_requests(const live::testing::LiveStub& stub) {
  std::vector<Sent> out;
  for (const auto& r : stub.requests()) out.push_back({r.method, r.path, r.body});
  return out;
}

// Table-driven: a row plans the stub's replies, runs one tool, then compares the summary and the
// recorded requests. The second row shows that a 502 for the domain list does not fail live_sites:
// both requests are still expected, and the summary comes from the project reply alone.
TEST_F(LiveSiteTools, EachToolMakesExactlyItsRequests) {
  using Run = std::function<mcp::RpcResult<catalogue::LiveCallResult>(CallContext&)>;
  struct Case {
    const char* name;
    Run run;
    // Stub replies keyed by method and path, as in "GET /v1/projects". The body is a string that
    // itself holds JSON, hence the escaped quotes inside the raw literals.
    Json plan;
    // Method, path and body in sending order. An empty body means none was sent, which is distinct
    // from "{}": publish without a version expects the first, preview without choices the second.
    std::vector<std::tuple<std::string, std::string, std::string>> sent;
    // Compared whole, not as a part. In the first row two slugs and "drafts":1 give "2 sites in
    // use." plus the sentence on the one draft.
    std::string summary;
  } cases[] = {
      {"sites with the domains bought",
       [](CallContext& c) { return live_sites({}, c); },
       json_literal(R"json({"GET /v1/projects":{"status":200,"body":"{\"projects\":[{\"slug\":\"a\"},{\"slug\":\"b\"}],\"drafts\":1}"},"GET /v1/domains":{"status":200,"body":"{\"domains\":[\"a.example\"]}"}})json"),
       {{"GET", "/v1/projects", ""}, {"GET", "/v1/domains", ""}},
       "2 sites in use. 1 unpublished draft, not counted as sites."},
      {"sites when the domain list fails",
       [](CallContext& c) { return live_sites({}, c); },
       json_literal(R"json({"GET /v1/projects":{"status":200,"body":"{\"sites_used\":1}"},"GET /v1/domains":{"status":502,"type":"text/html","body":"<html/>"}})json"),
       {{"GET", "/v1/projects", ""}, {"GET", "/v1/domains", ""}},
       "1 site in use."},
      {"delete with the name typed twice, one as a whole address",
       [](CallContext& c) { return live_site_delete({"Maple-Kitchen", "https://maple-kitchen.tavelquorn.site/"}, c); },
       json_literal(R"json({"DELETE /v1/projects/maple-kitchen":{"status":200,"body":"{\"deleted\":true}"}})json"),
       {{"DELETE", "/v1/projects/maple-kitchen", R"({"confirm":"maple-kitchen"})"}},
       "maple-kitchen is offline and its files are deleted."},
      {"publish without a version sends no body",
       [](CallContext& c) { return live_site_publish({"harbor", std::nullopt}, c); },
       json_literal(R"json({"POST /v1/projects/harbor/publish":{"status":200,"body":"{\"summary\":\"Published.\"}"}})json"),
       {{"POST", "/v1/projects/harbor/publish", ""}}, "Published."},
      {"publish of one version",
       [](CallContext& c) { return live_site_publish({"harbor", 3}, c); },
       json_literal(R"json({"POST /v1/projects/harbor/publish":{"status":200,"body":"{}"}})json"),
       {{"POST", "/v1/projects/harbor/publish", R"({"version":3})"}}, "harbor is published."},
      {"preview with no choice still sends an object",
       [](CallContext& c) { return live_site_preview({"harbor", std::nullopt, std::nullopt}, c); },
       json_literal(R"json({"POST /v1/projects/harbor/preview":{"status":200,"body":"{\"url\":\"https://p.example/x\"}"}})json"),
       {{"POST", "/v1/projects/harbor/preview", "{}"}}, "A new preview link for harbor."},
      {"rollback to a version",
       [](CallContext& c) { return live_site_rollback({"harbor", 2, std::nullopt}, c); },
       json_literal(R"json({"POST /v1/projects/harbor/rollback":{"status":200,"body":"{}"}})json"),
       {{"POST", "/v1/projects/harbor/rollback", R"({"version":2})"}}, "harbor is back to an earlier version."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stub is shared by the whole suite and keeps what it received, so without this the size
    // check below would also count the requests of earlier rows.
    stub_->clear_requests();
    // Set per row because rows reuse a key with different replies, such as "GET /v1/projects" in
    // the first two.
    stub_->plan(c.plan);
    CallContext context = call();
    auto answer = c.run(context);
    // A failure here ends the whole test, not just this row, since the answer is dereferenced
    // next.
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer->summary, c.summary);
    const std::vector<Sent> sent = sent_requests(*stub_);
    // Must stop on a mismatch: the loop below indexes both lists by the same i.
    ASSERT_EQ(sent.size(), c.sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].method, std::get<0>(c.sent[i]));
      EXPECT_EQ(sent[i].path, std::get<1>(c.sent[i]));
      EXPECT_EQ(sent[i].body, std::get<2>(c.sent[i]));
    }
    // Runs inside the loop, while this row's requests are still recorded; the next row clears
    // them.
    expect_token_only_on_api_requests();
  }
}

// With no version and the list flag true, rollback only reads: one GET and no POST.
TEST_F(LiveSiteTools, RollbackListShowsOnlyStoredVersions) {
  // Version 3 has the status "failed" and is dropped, so three entries become "2 saved versions".
  // The superseded version 1 stays, as it can be rolled back to.
  stub_->plan(json_literal(R"json({"GET /v1/projects/harbor":{"status":200,"body":"{\"project\":{\"live_version\":2},\"versions\":[{\"number\":1,\"status\":\"superseded\",\"created_at\":\"t1\",\"file_count\":3},{\"number\":2,\"status\":\"live\",\"created_at\":\"t2\",\"file_count\":4},{\"number\":3,\"status\":\"failed\",\"created_at\":\"t3\",\"file_count\":4}]}"}})json"));
  CallContext context = call();
  auto answer = live_site_rollback({"harbor", std::nullopt, true}, context);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer->summary, "harbor has 2 saved versions; version 2 is live.");
  const std::vector<Sent> sent = sent_requests(*stub_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].body, "");
  // Compares the serialized text, so key order counts as well as values. The service's number and
  // file_count come out as version and files, and status is reduced to the live flag.
  EXPECT_EQ(answer->data.dump(),
            R"({"site":"harbor","live_version":2,"versions":[)"
            R"({"version":1,"created_at":"t1","files":3,"live":false},)"
            R"({"version":2,"created_at":"t2","files":4,"live":true}]})");
}

TEST_F(LiveSiteTools, RefusedBeforeAnyRequest) {
  using Run = std::function<mcp::RpcResult<catalogue::LiveCallResult>(CallContext&)>;
  struct Case {
    const char* name;
    Run run;
    // Only a part of the error message, so the rest of the sentence may change freely.
    std::string message_part;
  } cases[] = {
      {"a confirmation of another site",
       [](CallContext& c) { return live_site_delete({"harbor", "harbour"}, c); }, "nothing was deleted"},
      {"a name that is a path", [](CallContext& c) { return live_site_publish({"../admin", std::nullopt}, c); },
       "must be a site's address name"},
      {"a name with a query", [](CallContext& c) { return live_site_preview({"a?b=1", std::nullopt, std::nullopt}, c); },
       "must be a site's address name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallContext context = call();
    auto answer = c.run(context);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().code, mcp::kInvalidParams);
    EXPECT_NE(answer.error().message.find(c.message_part), std::string::npos) << answer.error().message;
  }
  // Checked once after the loop: nothing clears the stub between rows, so a request from any of
  // them would still show here.
  EXPECT_TRUE(stub_->requests().empty());
}

// The service's own error code comes back with a "live_" prefix and its message unchanged. A reply
// without an error object, like the 302 with "{}", falls back to "live_error" and a message naming
// the status.
TEST_F(LiveSiteTools, ServiceRefusalsAndLiveTurnedOff) {
  stub_->plan({{"DELETE /v1/projects/harbor",
                json_literal(R"json({"status":404,"body":"{\"error\":{\"code\":\"not_found\",\"message\":\"No site called harbor.\"}}"})json")},
               {"POST /v1/projects/harbor/publish",
                {{"status", 302}, {"location", link("/v1/projects/harbor/rollback")}, {"body", "{}"}}}});
  {
    CallContext context = call();
    auto deleted = live_site_delete({"harbor", "harbor"}, context);
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(code_of(deleted.error()), "live_not_found");
    EXPECT_EQ(deleted.error().message, "No site called harbor.");
  }
  {
    CallContext context = call();
    auto published = live_site_publish({"harbor", std::nullopt}, context);
    ASSERT_FALSE(published.ok());
    EXPECT_EQ(code_of(published.error()), "live_error");
    EXPECT_EQ(published.error().message, "TavelQuorn Live answered with HTTP 302");
  }
  // The 302 pointed at this path, so a client that followed redirects would have left a request
  // here.
  for (const auto& r : stub_->requests()) EXPECT_NE(r.path, "/v1/projects/harbor/rollback");

  // A plain-http service that is not on this computer is no setting at all.
  url_env_.emplace("TAVELQUORN_LIVE_URL", "http://live.test:" + stub_->port());
  // Drops the delete and publish requests made above, so the final check covers only the call
  // after the setting changed. The service object is not rebuilt, so the new address must take
  // effect at call time.
  stub_->clear_requests();
  CallContext context = call();
  auto listed = live_sites({}, context);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(code_of(listed.error()), "live_not_enabled");
  EXPECT_TRUE(stub_->requests().empty());
}

}  // namespace
}  // namespace tq::handlers::testing
