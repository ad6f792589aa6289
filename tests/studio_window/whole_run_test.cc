// A whole run in the real window against the loopback site service: the
// page waits for the sign-in, a new project is made from the New menu, an
// ask starts a build task whose stream writes the site, the preview shows
// it, and Publish reaches the service. Screenshots of the main screens go
// to TQ_SCREENSHOT_DIR when it is set.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/loopback_service.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "studio/project_meta.h"
#include "studio/trash_marks.h"
#include "studio_window/studio_shell.h"

namespace tq::studio_window {
namespace {

using Json = nlohmann::json;

template <typename Done>
bool spin(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    if (!gtk_main_iteration_do(FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

class WholeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(service.base().empty());
    studio_app::StudioEnvironment env;
    env.account_folder = account.path();
    env.unix_now = [] { return int64_t{1700000000}; };
    env.pause = [](std::chrono::milliseconds) {};
    env.show_folder = [](const std::filesystem::path&) {};
    env.open_in_browser = [](const std::string&) {};
    env.fetch_site_token = []() -> Result<std::string, live::LiveError> { return std::string("tok-1"); };
    auto opened = open_studio_shell(sites.path(), env, [] {});
    ASSERT_TRUE(opened.ok()) << opened.error();
    shell = std::move(opened).value();
  }

  // The JSON result of an async function body in one of the views.
  Json call(bool preview, const std::string& body) {
    bool finished = false;
    std::string result = "null";
    auto done = [&](bool ok, const std::string& text) {
      finished = true;
      result = ok ? text : Json(text).dump();
    };
    if (preview) {
      shell->window->call_in_preview(body, done);
    } else {
      shell->window->call_in_screens(body, done);
    }
    EXPECT_TRUE(spin([&] { return finished; }));
    return Json::parse(result, nullptr, false);
  }
  Json in_screens(const std::string& body) { return call(false, body); }
  Json in_preview(const std::string& body) { return call(true, body); }
  bool screens_show(const std::string& condition) {
    return spin([&] { return in_screens("return !!(" + condition + ");") == true; });
  }
  void plan(const Json& p) {
    std::ofstream(service.folder() / "plan.json.tmp", std::ios::trunc) << p.dump();
    std::filesystem::rename(service.folder() / "plan.json.tmp", service.folder() / "plan.json");
  }
  void screenshot(const std::string& name) {
    const char* folder = std::getenv("TQ_SCREENSHOT_DIR");
    if (!folder) return;
    std::filesystem::create_directories(folder);
    spin([] { return false; }, std::chrono::milliseconds(400));
    const std::string command = "import -window root -crop 1200x800+0+0 '" + (std::filesystem::path(folder) / name).string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  tq::testing::LoopbackService service{"tests/studio_app/site_service.py", "the site service stand-in", "tq-site"};
  tq::testing::ScopedEnv url{"TAVELQUORN_LIVE_URL", service.base()};
  tq::testing::ScopedEnv token{"TAVELQUORN_LIVE_TOKEN", std::string("unused")};
  tq::testing::TempDir sites{"tq-run-sites"};
  tq::testing::TempDir account{"tq-run-account"};
  std::unique_ptr<StudioShell> shell;
};

TEST_F(WholeRun, AProjectIsMadeBuiltPreviewedAndPublished) {
  ASSERT_TRUE(screens_show("!document.getElementById('signed-out').hidden"));
  screenshot("studio-signed-out.png");
  std::ofstream(account.path() / "account.json") << R"({"account_id":"01J0000000000000000000ACCT"})";
  // The page asks again every 2 seconds until this computer is signed in.
  ASSERT_TRUE(screens_show("!document.getElementById('app').hidden"));

  in_screens("document.getElementById('new-site').click(); document.querySelector('#new-menu [data-kind=site]').click();"
             "document.getElementById('new-name').value = 'Corner Bakery';"
             "document.getElementById('new-form').requestSubmit(); return true;");
  ASSERT_TRUE(screens_show("document.getElementById('site-name').textContent === 'Corner Bakery'"));
  ASSERT_TRUE(std::filesystem::exists(sites.path() / "corner-bakery/.tavelquorn/project.json"));

  const std::string page =
      "<!doctype html><html><head><title>Corner Bakery</title><style>body{font:24px sans-serif;background:#fff8ef;"
      "color:#3b2a1a;padding:40px}h1{color:#a0522d}</style></head><body><h1>Corner Bakery</h1>"
      "<p>Fresh bread every morning from 7.</p></body></html>";
  plan({{"task",
         {{"lines",
           {Json{{"type", "started"}, {"taskId", "t1"}}, Json{{"type", "note"}, {"text", "Writing the home page"}},
            Json{{"type", "step"}, {"text", "Saved index.html"}, {"site", {{"slug", "corner-bakery"}, {"name", "Corner Bakery"}}}},
            Json{{"type", "confirm"}, {"id", "c1"}, {"title", "Tell your subscribers"}, {"detail", "2 subscribers\nSubject: We are open"}},
            Json{{"type", "confirm"}, {"id", "c1"}, {"title", "Tell your subscribers"}},
            Json{{"type", "result"}, {"status", "done"}, {"kind", "build"}, {"text", "Your bakery page is ready."}}}}}},
        {"routes",
         {{"POST /v1/projects/corner-bakery/files",
           {{"body", {{"version", 1}, {"files", {{{"path", "index.html"}, {"content", page}}}}}}}},
          {"POST /v1/ai/confirm", {{"body", {{"status", "done"}, {"message", "Sent to 2 subscribers."}}}}},
          {"POST /v1/projects/corner-bakery/publish",
           {{"body", {{"version", 1}, {"url", "https://corner-bakery.tavelquorn.site"}}}}}}}});
  in_screens("document.getElementById('ask').value = 'A one page website for a bakery';"
             "document.getElementById('ask-form').requestSubmit(); return true;");
  ASSERT_TRUE(screens_show("document.getElementById('thread').textContent.includes('Your bakery page is ready.')"));
  EXPECT_EQ(studio::read_project_meta(sites.path() / "corner-bakery")->synced_version, 1u);
  ASSERT_TRUE(spin([&] { return shell->window->preview_visible() && shell->window->preview_loaded(); }));
  ASSERT_TRUE(spin([&] { return in_preview("return document.title;") == "Corner Bakery"; }));
  EXPECT_EQ(in_screens("return document.querySelectorAll('.card').length;"), 1);
  screenshot("studio-built.png");
  in_screens("document.querySelector('.card button').click(); return true;");
  ASSERT_TRUE(screens_show("document.querySelector('.card').textContent.includes('Sent to 2 subscribers.')"));
  {
    std::ifstream log(service.folder() / "requests.jsonl");
    bool confirmed = false;
    for (std::string line; std::getline(log, line);) {
      const Json r = Json::parse(line);
      confirmed = confirmed || (r["path"] == "/v1/ai/confirm" && Json::parse(r["body"].get<std::string>()) == Json({{"id", "c1"}}));
    }
    EXPECT_TRUE(confirmed);
  }

  in_screens("document.getElementById('publish').click(); return true;");
  ASSERT_TRUE(screens_show("document.getElementById('site-state').textContent === 'Online'"));
  EXPECT_EQ(studio::read_project_meta(sites.path() / "corner-bakery")->published_version, 1u);

  plan({{"routes",
         {{"GET /v1/projects",
           {{"body",
             {{"projects",
               {{{"slug", "corner-bakery"}, {"name", "Corner Bakery"}, {"status", "live"},
                 {"url", "https://corner-bakery.tavelquorn.site"}, {"live_version", 1},
                 {"waiting_preview", {{"version", 2}, {"preview_url", "https://preview.tavelquorn.site/x"}, {"expires_at", "2026-12-20T10:00:00Z"}}}}}}}}}}}}});
  in_screens("document.getElementById('open-previews').click(); return true;");
  ASSERT_TRUE(screens_show("document.getElementById('previews-list').textContent.includes('Version 2 is waiting to be published.')"));
  EXPECT_FALSE(shell->window->preview_visible());
  screenshot("studio-previews.png");
  in_screens("document.getElementById('previews-close').click(); return true;");
  ASSERT_TRUE(spin([&] { return shell->window->preview_visible(); }));

  in_screens("document.getElementById('delete-site').click(); return true;");
  ASSERT_TRUE(screens_show("document.getElementById('sites').children.length === 0"));
  in_screens("document.getElementById('open-trash').click(); return true;");
  ASSERT_TRUE(screens_show("document.getElementById('trash-list').textContent.includes('Corner Bakery')"));
  EXPECT_FALSE(shell->window->preview_visible());
  screenshot("studio-trash.png");
  in_screens("document.querySelector('#trash-list button').click(); return true;");
  ASSERT_TRUE(screens_show("document.getElementById('sites').textContent.includes('Corner Bakery')"));
  EXPECT_EQ(studio::read_trash_marks(sites.path() / "corner-bakery").trashed, 0);
}

}  // namespace
}  // namespace tq::studio_window
