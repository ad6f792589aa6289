// Build tasks against the stand-in's scripted NDJSON stream: events handed
// on in order, the site pulled into the project folder, polling after an
// early end, refused outcomes, dropped tokens and the request body.
#include <thread>

#include <gtest/gtest.h>

#include "studio/project_meta.h"
#include "studio_app/build_task.h"
#include "site_stand_in.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::studio_app {
namespace {

using testing::SiteStandIn;
using testing::StudioTest;

class BuildTask : public StudioTest {
 protected:
  // Starts a task and waits for its last page message.
  std::vector<Json> run(const Json& args) {
    // The page keeps messages from earlier runs, so this index marks where the new task begins.
    // Without it, a second run in one test would stop at the first run's result.
    const size_t before = page.all().size();
    const Json reply = command("task.start", args);
    EXPECT_EQ(reply["ok"], true) << reply;
    auto last = [before](const std::vector<Json>& ms) {
      for (size_t i = before; i < ms.size(); ++i) {
        if (ms[i]["kind"] == "result" || ms[i]["kind"] == "error") return true;
      }
      return false;
    };
    std::vector<Json> messages = page.wait(last);
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(before));
    // The final message can arrive before the worker has finished, and a new task is only accepted
    // after that. The loop gives up quietly after 5000 sleeps of 1 ms.
    for (int i = 0; i < 5000 && studio->task_running.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<Json> kinds;
    for (const Json& m : messages) {
      // Command replies arrive in the same message list, so they are dropped to leave only what
      // the task itself sent.
      if (m["kind"] != "reply") kinds.push_back(m);
    }
    return kinds;
  }
  static std::vector<std::string> kinds_of(const std::vector<Json>& messages) {
    std::vector<std::string> out;
    // Stream events gain their type, as in "event:started", while other messages keep the bare
    // kind, as in "pulled".
    for (const Json& m : messages) out.push_back(m["kind"].get<std::string>() + (m.contains("ev") ? ":" + m["ev"]["type"].get<std::string>() : ""));
    return out;
  }
  void new_project(const std::string& slug, const std::string& kind, uint64_t synced) {
    studio::Meta meta;
    meta.name = "Menu";
    meta.slug = slug;
    meta.kind = kind;
    meta.synced_version = synced;
    // A failed ASSERT returns from this helper only, so the calling test would carry on.
    ASSERT_TRUE(studio::write_project_meta(sites.path() / slug, meta).ok());
  }
  const Json files_answer = json_literal(R"json({"version":1,"files":[{"path":"index.html","content":"<h1>built</h1>"}]})json");
  SiteStandIn live;
};

TEST_F(BuildTask, TheStreamsEventsReachThePageAndTheSiteIsWritten) {
  new_project("draft", "flyer", 0);
  // The unparsable line and the empty one must produce no message and must not end the stream. The
  // step names the site "menu" although the task starts on "draft", which forces a change of
  // folder.
  live.plan({{"task",
              {{"lines",
                {Json(json_literal(R"json({"type":"started","taskId":"t1"})json")), "not json at all", "",
                 Json(json_literal(R"json({"type":"step","site":{"slug":"menu","name":"Menu"}})json")),
                 Json(json_literal(R"json({"type":"note","text":"working"})json")), Json(json_literal(R"json({"type":"result","status":"done"})json"))}}}},
             {"routes", {{"POST /v1/projects/menu/files", {{"body", files_answer}}}}}});
  const auto messages = run(json_literal(R"json({"text":"  make a menu ","slug":"draft","kind":"site"})json"));
  // The first pull comes before the step event that names the site, and the second comes before
  // the result. The closing line is reported as "result", not as an event.
  EXPECT_EQ(kinds_of(messages),
            (std::vector<std::string>{"event:started", "pulled", "event:step", "event:note", "pulled", "result"}));
  EXPECT_EQ(messages[1]["replaces"], "draft");
  // The stored kind "flyer" wins over the "site" passed in the arguments.
  EXPECT_EQ(messages[1]["projectKind"], "flyer");
  EXPECT_EQ(messages.back()["result"], Json(json_literal(R"json({"type":"result","status":"done"})json")));
  EXPECT_EQ(tq::testing::file_text(sites.path() / "menu/index.html"), "<h1>built</h1>");
  EXPECT_FALSE(std::filesystem::exists(sites.path() / "draft"));
  EXPECT_TRUE(studio->backup_queue.value.contains("draft"));
  const auto sent = live.requests_to("POST", "/v1/ai/task");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["accept"], "application/x-ndjson");
  const Json body = Json::parse(sent[0]["body"].get<std::string>());
  EXPECT_EQ(body["text"].get<std::string>().substr(0, 34), "(This is a PDF or flyer project, n");
  // The instruction is followed by a blank line and the user's text with its outer spaces trimmed.
  EXPECT_TRUE(body["text"].get<std::string>().ends_with(".)\n\nmake a menu"));
}

TEST_F(BuildTask, AStreamThatEndsEarlyIsFollowedByPolling) {
  // The id holds a space and a slash, so it must be escaped to stay a single path segment when
  // polled.
  live.plan({{"task", {{"lines", {Json(json_literal(R"json({"type":"started","taskId":"a b/c"})json"))}}}},
             {"routes",
              {{"GET /v1/ai/task/a%20b%2Fc",
                {{{"body", {{"status", "working"}}}}, {{"body", {{"other", 1}}}}, {{"body", {{"status", "done"}}}}}}}}});
  const auto messages = run(json_literal(R"json({"text":"go","slug":"-bad"})json"));
  EXPECT_EQ(kinds_of(messages), (std::vector<std::string>{"event:started", "result"}));
  EXPECT_EQ(messages.back()["result"], Json(json_literal(R"json({"status":"done"})json")));
  // Three answers take three requests and three pauses: "working" continues, a body with no status
  // also continues, and "done" ends the polling.
  EXPECT_EQ(live.requests_to("GET", "/v1/ai/task/a%20b%2Fc").size(), 3u);
  EXPECT_EQ(pauses.load(), 3);
}

TEST_F(BuildTask, ARefusedOutcomePullsNothing) {
  new_project("menu", "", 2);
  live.plan({{"task", {{"lines", {Json(json_literal(R"json({"type":"verdict","status":"refused"})json"))}}}}});
  const auto messages = run(json_literal(R"json({"text":"go","slug":"menu","name":"Menu"})json"));
  // A refused verdict is passed on as an event and also closes the task as its result.
  EXPECT_EQ(kinds_of(messages), (std::vector<std::string>{"event:verdict", "result"}));
  EXPECT_TRUE(live.requests_to("POST", "/v1/projects/menu/files").empty());
}

TEST_F(BuildTask, FailuresEndWithOneErrorMessage) {
  // With no "started" line there is no task id to poll, so the empty stream ends as a dropped
  // connection.
  live.plan({{"task", {{"lines", Json::array()}}}});
  EXPECT_EQ(run(json_literal(R"json({"text":"go"})json")).back(), Json({{"kind", "error"}, {"message", kConnectionDropped}}));
  live.plan({{"tokens", Json::array()}});
  const auto refused = run(json_literal(R"json({"text":"again"})json"));
  EXPECT_EQ(refused.back()["kind"], "error");
  // The cached token must be gone after the failure, or a later task would reuse it.
  EXPECT_FALSE(studio->site_token_cache.value.has_value());
}

TEST_F(BuildTask, TheRequestBodyKeepsTheRecentConversationAndTheLimits) {
  new_project("menu", "report", 3);
  Json history = Json::array();
  for (int i = 0; i < 30; ++i) history.push_back({{"role", i % 5 == 0 ? "system" : "user"}, {"content", "h" + std::to_string(i)}});
  std::string text;
  for (int i = 0; i < 9000; ++i) text += "e";
  TaskRequest request;
  request.text = std::string(kind_instruction("email")) + "\n\n" + text;
  request.history.assign(history.begin(), history.end());
  request.name = "Menu";
  request.slug = "menu";
  request.redo_of = "t0";
  const Json body = task_request_body(request);
  // The input is 942 + 2 + 9000 = 9944 characters, cut to 8000 with the instruction counted in.
  EXPECT_EQ(body["text"].get<std::string>().size(), 8000u);
  // Entries h11 to h29 are 19, less the system ones h15, h20 and h25, which leaves 16; the opening
  // line about the site makes 17.
  ASSERT_EQ(body["history"].size(), 17u);
  EXPECT_EQ(body["history"][0], Json(json_literal(R"json({"role":"user","content":"I am working on my site Menu (menu)."})json")));
  EXPECT_EQ(body["history"][1]["content"], "h11");
  // The earlier task's id is sent only when redo is set, even if the request carries one.
  EXPECT_FALSE(body.contains("redo_of"));
  EXPECT_EQ(body["redo"], false);
  request.redo = true;
  EXPECT_EQ(task_request_body(request)["redo_of"], "t0");
  // These sizes pin the instruction texts in bytes, so any rewording must update them.
  EXPECT_EQ(kind_instruction("report").size(), 814u);
  EXPECT_EQ(kind_instruction("flyer").size(), 618u);
  EXPECT_EQ(kind_instruction("email").size(), 942u);
  std::string emoji;
  for (int i = 0; i < 4001; ++i) emoji += "\xf0\x9f\x98\x80";
  request.text = emoji;
  // The limit counts UTF-16 units: each emoji takes two, so 8000 units hold 4000 emoji, or 16000
  // bytes. Counting bytes would keep only 2000, and counting code points would keep all 4001.
  EXPECT_EQ(task_request_body(request)["text"].get<std::string>().size(), 4000u * 4);
  // Each refused path breaks one rule: a capital, a space, the .jpeg ending, an empty name,
  // another folder, or a second dot.
  for (const auto& [path, ok] : std::vector<std::pair<std::string, bool>>{
           {"photos/a-1.jpg", true}, {"photos/A.jpg", false}, {"photos/a b.png", false}, {"photos/a.jpeg", false},
           {"photos/.png", false}, {"pics/a.png", false}, {"photos/a.b.webp", false}}) {
    EXPECT_EQ(is_photo_path(path), ok) << path;
  }
}

TEST_F(BuildTask, TheProjectsRecordDecidesTheKindAndTrashedProjectsAreRefused) {
  new_project("menu", "report", 3);
  live.plan({{"task", {{"lines", {Json(json_literal(R"json({"type":"result","status":"refused"})json"))}}}}});
  run(json_literal(R"json({"text":"numbers","slug":"menu","kind":"site","name":"Menu","photos":["photos/a.png","photos/B.png",3,"photos/c.gif"]})json"));
  const Json body = Json::parse(live.requests_to("POST", "/v1/ai/task")[0]["body"].get<std::string>());
  EXPECT_TRUE(body["text"].get<std::string>().starts_with("(This is an analytics report project"));
  EXPECT_EQ(body["history"][0]["content"], "I am working on my site Menu (menu).");
  // The capitalised path and the number 3 are dropped without failing the task, and the remaining
  // photos keep their order.
  EXPECT_EQ(body["photos"], Json({"photos/a.png", "photos/c.gif"}));
  EXPECT_EQ(command("task.start", json_literal(R"json({"text":"   ","slug":"menu"})json"))["error"], "Say what you'd like to build.");
  // The gate opens once the task's worker has finished, just after its reply.
  for (int i = 0; i < 5000 && studio->task_running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The trash record inside the project folder is enough to block a task, and the refusal comes
  // back in the command's own reply.
  testing::write_text(sites.path() / "menu/.tavelquorn/trash.json", R"({"trashed":5,"changed":5})");
  EXPECT_EQ(command("task.start", json_literal(R"json({"text":"x","slug":"menu"})json"))["error"],
            "This project is in the Trash. Restore it first.");
}

}  // namespace
}  // namespace tq::studio_app
