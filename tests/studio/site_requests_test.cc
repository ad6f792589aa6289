// The studio's requests to the site service against a loopback stand-in
// (site_stand_in.py): the address as given, the headers, answers below 400
// (a redirect among them), refusals in and out of the service's error form,
// and the task stream read line by line through its small buffer: broken
// lines, long lines, pieces split anywhere, a stream cut or silent midway.
// Then the block service's records.
#include <gtest/gtest.h>

#include <fstream>

#include "common/loopback_service.h"
#include "crypto/sha256.h"
#include "studio/block_service.h"
#include "studio/site_requests.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::studio {
namespace {

using Json = nlohmann::ordered_json;
using live::LiveError;

// Each test plans the answers, makes its calls and then reads back what the service logged. Both
// sides meet in the service's folder: plan.json goes in and requests.jsonl comes out.
class SiteRequests : public ::testing::Test {
 protected:
  // Written under another name and then renamed, so the service cannot read half a plan. The
  // stream is a temporary that closes at the end of its statement, which puts the text on disk
  // before the rename.
  void plan(const Json& routes) const {
    const auto temp = service.folder() / "plan.json.tmp";
    std::ofstream(temp, std::ios::trunc) << routes.dump();
    std::filesystem::rename(temp, service.folder() / "plan.json");
  }
  // Reads the log from its start on each call, so the result covers the whole test so far and not
  // just the latest request. Empty lines are skipped because parsing one would throw.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(service.folder() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }
  // Leaving the body out means a request without one, which differs from sending an empty JSON
  // value.
  Result<Json, LiveError> request(std::string_view method, std::string_view path,
                                  const std::optional<Json>& body = std::nullopt) const {
    return site_request(service.base(), "tok-1", method, path, body);
  }
  // The events of one task stream, and how it ended.
  struct Streamed {
    std::vector<Json> events;
    Status<LiveError> status;
  };
  // The callback appends to out while the call is running, so events that arrived before a failure
  // are kept beside the status.
  Streamed stream(const SiteClientSettings& settings = {}) const {
    Streamed out;
    out.status = stream_site_task(service.base(), "tok-1", "/v1/ai/task", Json(json_literal(R"json({"text":"make a menu"})json")),
                                  [&](const Json& event) { out.events.push_back(event); }, settings);
    return out;
  }

  tq::testing::LoopbackService service{"tests/studio/site_stand_in.py", "the site service stand-in", "tq-site"};
};

TEST_F(SiteRequests, TheAddressIsTheBaseThenThePathAndTheTokenGoesInTheHeader) {
  // The first key has two slashes because the base below ends in one and the path begins with one.
  // The client joins them as they are, so a tidied address would miss this route.
  plan(json_literal(R"json({"GET //v1/projects":{"body":"{\"projects\":[]}"},"POST /v1/projects/menu/publish":{"body":"{\"version\":3}"}})json"));
  auto listed = site_request(service.base() + "/", "tok-1", "GET", "/v1/projects", std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_EQ(*listed, Json({{"projects", Json::array()}}));
  auto published = request("POST", "/v1/projects/menu/publish", Json(json_literal(R"json({"version":3})json")));
  ASSERT_TRUE(published.ok()) << published.error().text();
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["path"], "//v1/projects");
  EXPECT_EQ(sent[0]["auth"], "Bearer tok-1");
  // Without a body no content type is sent either; the POST below has both.
  EXPECT_EQ(sent[0]["has_body"], false);
  EXPECT_EQ(sent[0]["type"], "");
  EXPECT_EQ(sent[1]["body"], R"({"version":3})");
  EXPECT_EQ(sent[1]["type"], "application/json");
}

TEST_F(SiteRequests, AnswersAndRefusals) {
  const Json error_form = json_literal(R"json({"error":{"code":"not_found","message":"No such site."}})json");
  // The redirect has a body of its own, and its target is planned as well, so a client that
  // followed it would get a good answer and leave a trace in the log.
  plan({{"GET /moved", json_literal(R"json({"status":302,"location":"/elsewhere","body":"{\"moved\":true}"})json")},
        {"GET /elsewhere", json_literal(R"json({"body":"{\"followed\":true}"})json")},
        {"GET /text", json_literal(R"json({"body":"<html>hello</html>"})json")},
        {"GET /empty", json_literal(R"json({"body":""})json")},
        {"GET /gone", {{"status", 404}, {"body", error_form.dump()}}},
        {"GET /bare", json_literal(R"json({"status":500,"body":""})json")},
        {"GET /html-error", json_literal(R"json({"status":502,"type":"text/html","body":"<h1>Bad gateway</h1>"})json")}});
  auto moved = request("GET", "/moved");
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  EXPECT_EQ(*moved, Json(json_literal(R"json({"moved":true})json")));
  // Looks through the log for the redirect's target: the 302 itself has to be the answer.
  for (const Json& r : requests()) EXPECT_NE(r["path"], "/elsewhere");

  struct Case {
    const char* path;
    LiveError::Kind kind;
    std::string code;
    std::string text;  // the start of the text shown
  };
  // Three outcomes: a good status whose body is not JSON counts as unreachable; an error in the
  // service's form keeps its message and gets "live_" before its code, so not_found becomes
  // live_not_found; any other error gets a general text with its status.
  const Case cases[] = {
      {"/text", LiveError::Kind::kUnreachable, "live_unreachable",
       "could not reach TavelQuorn Live: unexpected answer: Failed to read JSON: "},
      {"/empty", LiveError::Kind::kUnreachable, "live_unreachable",
       "could not reach TavelQuorn Live: unexpected answer: Failed to read JSON: "},
      {"/gone", LiveError::Kind::kApi, "live_not_found", "No such site."},
      {"/bare", LiveError::Kind::kApi, "live_error", "TavelQuorn Live answered with HTTP 500"},
      {"/html-error", LiveError::Kind::kApi, "live_error", "TavelQuorn Live answered with HTTP 502"},
  };
  for (const Case& c : cases) {
    auto answer = request("GET", c.path);
    ASSERT_FALSE(answer.ok()) << c.path;
    EXPECT_EQ(answer.error().kind, c.kind) << c.path;
    EXPECT_EQ(answer.error().error_code(), c.code) << c.path;
    // Compares just the beginning, because the text goes on with the JSON parser's own words. An
    // empty expectation would match anything, so each case needs a text.
    EXPECT_EQ(answer.error().text().substr(0, c.text.size()), c.text) << c.path << ": " << answer.error().text();
  }
}

TEST_F(SiteRequests, NoAnswerIsTheTransportsText) {
  // The test counts on nothing listening on port 9 of this machine, so the connection fails before
  // there is any HTTP answer.
  auto answer = site_request("http://127.0.0.1:9", "tok-1", "GET", "/v1/projects", std::nullopt);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, LiveError::Kind::kUnreachable);
  EXPECT_FALSE(answer.error().message.empty());
  EXPECT_FALSE(stream_site_task("http://127.0.0.1:9", "tok-1", "/v1/ai/task", Json::object(), [](const Json&) {}).ok());
}

TEST_F(SiteRequests, ATaskStreamHandsOnEveryJsonLineInOrder) {
  const std::string long_text(20000, 'x');  // longer than the read buffer
  // Six lines make four events: the empty and the broken line are passed over without ending the
  // stream, and the blanks, tab and carriage return around the step line do no harm. An array
  // counts as an event like an object.
  const Json lines = {R"({"type":"started","taskId":"t1"})", "", "not json {", "  {\"type\":\"step\"}\t\r",
                      Json{{"type", "note"}, {"text", long_text}}.dump(), "[1,2]"};
  // Sent whole and then split, the same lines have to give the same four events, so a line must be
  // pieced together across reads.
  for (int split : {0, 7}) {
    plan({{"POST /v1/ai/task", {{"type", "application/x-ndjson"}, {"lines", lines}, {"split", split}}}});
    const Streamed got = stream();
    ASSERT_TRUE(got.status.ok()) << got.status.error().text();
    ASSERT_EQ(got.events.size(), 4u) << "split " << split;
    EXPECT_EQ(got.events[0]["taskId"], "t1");
    EXPECT_EQ(got.events[1], Json(json_literal(R"json({"type":"step"})json")));
    // A length of 20000 shows that the long line was joined from several reads and not cut at the
    // buffer's size.
    EXPECT_EQ(got.events[2]["text"].get<std::string>().size(), long_text.size());
    EXPECT_EQ(got.events[3], Json({1, 2}));
  }
  // The last logged request belongs to the split pass. The stream asks for newline-separated JSON
  // but sends its own body as plain JSON.
  const Json sent = requests().back();
  EXPECT_EQ(sent["accept"], "application/x-ndjson");
  EXPECT_EQ(sent["auth"], "Bearer tok-1");
  EXPECT_EQ(sent["type"], "application/json");
  EXPECT_EQ(sent["body"], R"({"text":"make a menu"})");
}

TEST_F(SiteRequests, TheLastLineCountsWhenTheBodyEndsButNotWhenItBreaks) {
  // The tail is a last line without a line break. When the body ends properly, that line is
  // complete and counts as an event.
  plan(json_literal(R"json({"POST /v1/ai/task":{"type":"application/x-ndjson","lines":["{\"n\":1}"],"tail":"{\"n\":2}"}})json"));
  Streamed ended = stream();
  ASSERT_TRUE(ended.status.ok());
  EXPECT_EQ(ended.events, (std::vector<Json>{Json(json_literal(R"json({"n":1})json")), Json(json_literal(R"json({"n":2})json"))}));

  // Now the connection breaks in the middle of the last line. The unfinished piece is dropped, the
  // first event stays, and the status is still a success because the stream had begun.
  plan(json_literal(R"json({"POST /v1/ai/task":{"type":"application/x-ndjson","lines":["{\"n\":1}"],"tail":"{\"n\":2","break":true}})json"));
  Streamed broken = stream();
  EXPECT_TRUE(broken.status.ok()) << broken.status.error().text();
  EXPECT_EQ(broken.events, (std::vector<Json>{Json(json_literal(R"json({"n":1})json"))}));

  // An answer of the stream type with nothing in it is a success with no events, not a failed
  // parse.
  plan(json_literal(R"json({"POST /v1/ai/task":{"type":"application/x-ndjson","body":""}})json"));
  Streamed empty = stream();
  EXPECT_TRUE(empty.status.ok());
  EXPECT_TRUE(empty.events.empty());
}

TEST_F(SiteRequests, AStreamThatFallsSilentEndsAsASuccess) {
  plan(json_literal(R"json({"POST /v1/ai/task":{"type":"application/x-ndjson","lines":["{\"n\":1}"],"silent":3,"after":["{\"n\":2}"]}})json"));
  SiteClientSettings quick;
  // The client stops waiting after a second without data. The planned pause has to be longer than
  // this, or the second line would arrive and the test would show nothing.
  quick.stream_silence = std::chrono::milliseconds(1000);
  const Streamed got = stream(quick);
  EXPECT_TRUE(got.status.ok()) << got.status.error().text();
  EXPECT_EQ(got.events, (std::vector<Json>{Json(json_literal(R"json({"n":1})json"))}));
}

TEST_F(SiteRequests, ATaskAnswerOfAnotherTypeIsOneValue) {
  // No stream type is planned here, so the body is read as one JSON value and handed on as a
  // single event.
  plan(json_literal(R"json({"POST /v1/ai/task":{"body":"{\"status\":\"done\"}"}})json"));
  Streamed one = stream();
  ASSERT_TRUE(one.status.ok());
  EXPECT_EQ(one.events, (std::vector<Json>{Json(json_literal(R"json({"status":"done"})json"))}));

  // A redirect is treated as in plain requests: it is not followed, and its own body is the
  // answer.
  plan(json_literal(R"json({"POST /v1/ai/task":{"status":303,"location":"/v1/other","body":"{\"status\":\"moved\"}"}})json"));
  EXPECT_EQ(stream().events, (std::vector<Json>{Json(json_literal(R"json({"status":"moved"})json"))}));

  // The declared type decides, not the look of the body. Two JSON lines as text/plain are read as
  // one value, which fails, and the first line is not handed on by itself.
  plan(json_literal(R"json({"POST /v1/ai/task":{"type":"text/plain","body":"{\"a\":1}\n{\"b\":2}\n"}})json"));
  Streamed two = stream();
  ASSERT_FALSE(two.status.ok());
  EXPECT_TRUE(two.events.empty());
  EXPECT_TRUE(two.status.error().text().starts_with(
      "could not reach TavelQuorn Live: unexpected answer: Failed to read JSON: "))
      << two.status.error().text();

  // An error status in the service's form gives the same code and text as a plain request would,
  // and no event reaches the callback.
  plan(json_literal(R"json({"POST /v1/ai/task":{"status":401,"body":"{\"error\":{\"code\":\"unauthorised\",\"message\":\"That sign-in has expired.\"}}"}})json"));
  Streamed refused = stream();
  ASSERT_FALSE(refused.status.ok());
  EXPECT_EQ(refused.status.error().code, "live_unauthorised");
  EXPECT_EQ(refused.status.error().text(), "That sign-in has expired.");
  EXPECT_TRUE(refused.events.empty());
}

TEST(BlockServiceRecords, RegistrationItemsAndTheMissingList) {
  const std::vector<StagedBlock> blocks = {{std::string(64, 'a'), crypto::Bytes{1, 2, 3}},
                                           {std::string(64, 'b'), crypto::Bytes{}}};
  const Json items = block_registration_items(blocks);
  ASSERT_EQ(items.size(), 2u);
  // The sha256 field repeats the name the block was staged under, while content_sha256 is computed
  // from its bytes. Comparing the dumped text also pins the order of the fields and the size as a
  // number.
  EXPECT_EQ(items[0].dump(), "{\"sha256\":\"" + std::string(64, 'a') + "\",\"bytes\":3,\"content_sha256\":\"" +
                                 crypto::sha256_hex(blocks[0].bytes) + "\"}");
  // The SHA-256 of empty input: a block without bytes is still registered, with a hash like the
  // others.
  EXPECT_EQ(items[1]["content_sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Entries that are not strings are skipped and the rest keep their order, so one odd entry does
  // not cost the whole list.
  EXPECT_EQ(missing_block_names(Json::parse(R"(["x", 7, "y", null, {"z":1}])")),
            (std::vector<std::string>{"x", "y"}));
  // An answer that is not an array gives no names, even though this object has a string in it.
  EXPECT_TRUE(missing_block_names(Json::parse(R"({"x":"y"})")).empty());
}

}  // namespace
}  // namespace tq::studio
