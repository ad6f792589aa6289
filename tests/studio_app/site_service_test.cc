// The site service client against the loopback stand-in: the token's
// life, the retry after an unauthorised answer, site operations, the site
// list and the pull of a site's files and pictures.
#include <gtest/gtest.h>

#include "studio/project_meta.h"
#include "studio_app/site_pull.h"
#include "studio_app/site_service.h"
#include "site_stand_in.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::studio_app {
namespace {

using testing::SiteStandIn;
using testing::StudioTest;

class SiteService : public StudioTest {
 protected:
  // Settings for the calls made without a page command. If they cannot be had, the test is marked
  // failed and gets an empty config, so the error is never dereferenced.
  live::LiveConfig config() {
    auto c = site_service_settings(*studio);
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : live::LiveConfig{};
  }
  // Writes a project's metadata only, no site files. `synced` is the local version, which the site
  // list shows and a publish can fall back on. The ASSERT leaves only this helper, so the calling
  // test runs on after a failure.
  void make_project(const std::string& slug, uint64_t synced = 0) {
    studio::Meta meta;
    meta.name = "Menu";
    meta.slug = slug;
    meta.id = std::string(32, 'a');
    meta.synced_version = synced;
    ASSERT_TRUE(studio::write_project_meta(sites.path() / slug, meta).ok());
  }
  // Puts $ROOT for the temporary folder, whose path would otherwise be part of the expected text.
  std::string replace_root(std::string text) const {
    const std::string root = sites.path().string();
    for (size_t at = 0; (at = text.find(root, at)) != std::string::npos;) text.replace(at, root.size(), "$ROOT");
    return text;
  }
  // Starts once the base has built the studio and ends before the studio does, so a test should
  // have its replies in hand before it returns.
  SiteStandIn live;
};

// With the clock starting at 1000, the first token is fetched at 1000, still used at 1539 and
// replaced at 1540.
TEST_F(SiteService, ATokenIsKeptFor539SecondsAndFetchedAgainAt540) {
  live.plan({{"routes", {{"GET /v1/projects", {{"body", {{"projects", Json::array()}}}}}}}});
  ASSERT_EQ(command("previews.list")["data"], Json({{"sites", Json::array()}}));
  clock_seconds += 539;
  command("previews.list");
  EXPECT_EQ(token_fetches.load(), 1);
  clock_seconds += 1;
  command("previews.list");
  EXPECT_EQ(token_fetches.load(), 2);
  const auto sent = live.requests_to("GET", "/v1/projects");
  ASSERT_EQ(sent.size(), 3u);
  // The three requests are in order of sending: the second went out at 539 seconds with the kept
  // token, the third at 540 with the new one.
  EXPECT_EQ(sent[1]["auth"], "Bearer tok-1");
  EXPECT_EQ(sent[2]["auth"], "Bearer tok-2");
}

// Only tok-2 is accepted at first, so tok-1 is refused and the retry succeeds: two fetches, two
// requests. Then everything is refused: the kept tok-2 fails, tok-3 is fetched and fails, and the
// client gives up, which makes three fetches and four requests in all.
TEST_F(SiteService, AnUnauthorisedAnswerGetsExactlyOneRetryWithANewToken) {
  live.plan({{"tokens", {"tok-2"}}, {"routes", {{"GET /v1/projects", {{"body", {{"projects", Json::array()}}}}}}}});
  EXPECT_EQ(command("previews.list")["ok"], true);
  EXPECT_EQ(token_fetches.load(), 2);
  live.plan(json_literal(R"json({"refuse_always":true})json"));
  const Json second = command("previews.list");
  EXPECT_EQ(second["error"], "That sign-in has expired.");
  EXPECT_EQ(token_fetches.load(), 3);
  EXPECT_EQ(live.requests_to("GET", "/v1/projects").size(), 4u);
}

TEST_F(SiteService, SiteOperationsAndTheirRefusals) {
  live.plan(Json::object());
  auto deleted = delete_live_project(*studio, config(), "menu");
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(*deleted, Json(json_literal(R"json({"deleted":"menu"})json")));
  // The delete repeats the site's name in its body as the confirmation.
  EXPECT_EQ(Json::parse(live.requests_to("DELETE", "/v1/projects/menu")[0]["body"].get<std::string>()),
            Json(json_literal(R"json({"confirm":"menu"})json")));
  EXPECT_EQ(command("project.preview_delete", json_literal(R"json({"slug":"menu"})json"))["error"], "Which version? It needs a number, like 2.");
  // This call lacks a version too, yet the answer is about the name: the name is checked first.
  EXPECT_EQ(command("project.preview_delete", json_literal(R"json({"slug":"Menu"})json"))["error"], "\"Menu\" is not a valid site name");
  EXPECT_TRUE(live.requests_to("DELETE", "/v1/projects/menu/preview").empty());
}

// The recorded version is the one in the service's answer, else the number the command asked for,
// else the project's synced version.
TEST_F(SiteService, APublishRecordsThePublishedVersion) {
  make_project("menu", 3);
  live.plan(json_literal(R"json({"routes":{"POST /v1/projects/menu/publish":{"body":{"url":"https://menu.tavelquorn.site"}}}})json"));
  // The version is the string "2", not a number, so it is left out of the request and the synced
  // version 3 is recorded.
  ASSERT_EQ(command("project.publish", json_literal(R"json({"slug":"menu","version":"2"})json"))["ok"], true);
  EXPECT_EQ(live.requests_to("POST", "/v1/projects/menu/publish")[0]["body"], "{}");
  EXPECT_EQ(studio::read_project_meta(sites.path() / "menu")->published_version, 3u);
  command("project.publish", json_literal(R"json({"slug":"menu","version":2})json"));
  EXPECT_EQ(studio::read_project_meta(sites.path() / "menu")->published_version, 2u);
  // The answer's version 5 wins over the 4 that was asked for.
  live.plan(json_literal(R"json({"routes":{"POST /v1/projects/menu/publish":{"body":{"version":5}}}})json"));
  command("project.publish", json_literal(R"json({"slug":"menu","version":4})json"));
  EXPECT_EQ(studio::read_project_meta(sites.path() / "menu")->published_version, 5u);
  EXPECT_TRUE(studio->backup_queue.value.contains("menu"));
}

TEST_F(SiteService, TheSiteListTakesWhatTheServiceGivesAndTheLocalVersion) {
  make_project("menu", 4);
  // One full entry, one with nearly everything absent, and one whose slug is a number, which the
  // list leaves out.
  const Json projects = Json::array({
      {{"slug", "menu"}, {"name", "Menu"}, {"status", "live"}, {"url", "u"}, {"live_version", 3},
       {"waiting_preview", {{"version", 4}, {"preview_url", "p"}, {"expires_at", "t"}}}},
      {{"slug", "other"}, {"waiting_preview", nullptr}},
      {{"slug", 7}},
  });
  live.plan({{"routes", {{"GET /v1/projects", {{"body", {{"projects", projects}}}}}}}});
  // Compared as text, so the order of the keys counts as well. A missing name falls back to the
  // slug, a null preview still gives a `waiting` object with null fields, and a site with no local
  // project has a null `local`.
  EXPECT_EQ(page_json_text(command("previews.list")["data"]),
            R"({"sites":[{"slug":"menu","name":"Menu","status":"live","url":"u","liveVersion":3,"waiting":{"version":4,"previewUrl":"p","expiresAt":"t"},"local":{"version":4}},)"
            R"({"slug":"other","name":"other","status":null,"url":null,"liveVersion":null,"waiting":{"version":null,"previewUrl":null,"expiresAt":null},"local":null}]})");
  live.plan({{"drop", {"live_version", "expires_at"}}, {"routes", {{"GET /v1/projects", {{"body", {{"projects", projects}}}}}}}});
  const Json dropped = command("previews.list")["data"]["sites"][0];
  EXPECT_EQ(dropped["liveVersion"], nullptr);
  EXPECT_EQ(dropped["waiting"]["expiresAt"], nullptr);
  // A `projects` that is not a list gives an empty list, not an error.
  live.plan(json_literal(R"json({"routes":{"GET /v1/projects":{"body":{"projects":"none"}}}})json"));
  EXPECT_EQ(command("previews.list")["data"], Json({{"sites", Json::array()}}));
}

TEST_F(SiteService, APullWritesTheFilesAndFetchesOnlyMissingPictures) {
  // The leading slash of /index.html is dropped on writing, ../x would leave the project folder
  // and is skipped, and the last picture entry has no path, so `others` counts 3 and not 4.
  const Json files_answer = {
      {"version", 2},
      {"published_version", 1},
      {"files", {{{"path", "/index.html"}, {"content", "<h1>hi</h1>"}}, json_literal(R"json({"path":"../x","content":"no"})json")}},
      {"other_files",
       {{{"path", "photos/a.png"}, {"size", 3}}, json_literal(R"json({"path":"photos/b.png","size":3})json"),
        {{"path", "photos/big.png"}, {"size", 9}}, json_literal(R"json({"size":1})json")}},
  };
  // The export holds photos/a.png under an extra leading folder, which still matches. A bare b.png
  // does not stand for photos/b.png, and big.png is one byte over 5 MiB and not its listed 9
  // bytes, so one picture is written.
  live.plan({{"routes", {{"POST /v1/projects/menu/files", {{"body", files_answer}}}}},
             {"export", {{"site/photos/a.png", "AAA"}, {"b.png", "BBB"}, {"photos/big.png", std::string(5242881, 'x')}}}});
  const Json reply = command("project.sync", json_literal(R"json({"slug":"menu","name":"The Menu"})json"));
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(replace_root(page_json_text(reply["data"])),
            R"({"slug":"menu","name":"The Menu","dir":"$ROOT/menu","version":2,"publishedVersion":1,"written":1,"others":3,"pictures":1,"picturesError":null,"setAside":[],"skipped":["../x"]})");
  EXPECT_EQ(tq::testing::file_text(sites.path() / "menu/photos/a.png"), "AAA");
  EXPECT_FALSE(std::filesystem::exists(sites.path() / "menu/photos/b.png"));
  EXPECT_FALSE(std::filesystem::exists(sites.path() / "menu/photos/big.png"));
  const auto meta = studio::read_project_meta(sites.path() / "menu");
  // The metadata lists the paths the service named, including the skipped file and the pictures
  // that were not fetched.
  EXPECT_EQ(meta->files, (std::vector<std::string>{"../x", "index.html", "photos/a.png", "photos/b.png", "photos/big.png"}));

  // Every picture present at its size: no export is asked for.
  testing::write_text(sites.path() / "menu/photos/b.png", "BBB");
  // Nine bytes, the size the service lists; a.png is still there from the first pull.
  testing::write_text(sites.path() / "menu/photos/big.png", "123456789");
  const size_t exports = live.requests_to("POST", "/v1/projects/menu/export").size();
  const Json again = command("project.sync", json_literal(R"json({"slug":"menu"})json"));
  EXPECT_EQ(again["data"]["pictures"], 0);
  EXPECT_EQ(again["data"]["picturesError"], nullptr);
  EXPECT_EQ(live.requests_to("POST", "/v1/projects/menu/export").size(), exports);

  // Without a version in the answer the pull fails, even though the files are there.
  live.plan({{"drop", {"version"}}, {"routes", {{"POST /v1/projects/menu/files", {{"body", files_answer}}}}}});
  EXPECT_EQ(command("project.sync", json_literal(R"json({"slug":"menu"})json"))["error"], "the service's answer had no version");
}

TEST_F(SiteService, APullWaitsForTheProjectsClaim) {
  // Held until the test ends, so both the command and the announced pull find the project taken.
  auto held = studio->claim_project("dir:menu");
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(command("project.sync", json_literal(R"json({"slug":"menu"})json"))["error"], kProjectBusy);
  live.plan(Json::object());
  announce_pulled_site(*studio, config(), "menu", "Menu", std::nullopt);
  // No wait is needed: the announced pull ran on this thread and had sent its message before it
  // returned.
  const auto messages = page.all();
  EXPECT_EQ(messages.back(), Json({{"kind", "pullfailed"}, {"slug", "menu"}, {"message", kProjectBusy}}));
  // Pauses only count here, so the waiting takes no real time; 99 is the total for the whole test.
  EXPECT_EQ(pauses.load(), 99);
  EXPECT_TRUE(live.requests_to("POST", "/v1/projects/menu/files").empty());
}

}  // namespace
}  // namespace tq::studio_app
