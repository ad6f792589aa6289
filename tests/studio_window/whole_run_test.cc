// A whole run in real windows against the loopback site and account
// services: the page waits for the sign-in, a new project is made from the
// New menu, an ask starts a build task whose stream writes the site, the
// preview shows it, Publish reaches the service, the backup worker's pass
// saves it to the account, it is moved to the Trash, and a second computer
// of the account, with its own sites and account folders and its own
// window, leaves it in the Trash at its first pass and restores it from
// there when asked: the same files, byte for byte, and the
// first computer takes it back out of its Trash too. The worker's passes run
// when the test says, on a thread of their own as in the program.
// Screenshots of the main screens go to TQ_SCREENSHOT_DIR when it is set.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/loopback_service.h"
#include "common/scoped_env.h"
#include "studio/backup_service.h"
#include "studio/backup_state.h"
#include "studio/project_meta.h"
#include "studio/trash_marks.h"
#include "studio_app/backup_worker.h"
#include "studio_window/studio_shell.h"

namespace tq::studio_window {
namespace {

using Json = nlohmann::json;

// Sleeps when an iteration found nothing to dispatch, which is what
// g_main_context_iteration reports; gtk_main_iteration_do reports whether
// gtk_main has quit, always true outside gtk_main, so its loop never slept
// and spun a core the web processes it waits for needed.
template <typename Done>
bool spin(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// One computer's studio window, driven through its views.
struct Window {
  std::unique_ptr<StudioShell> shell;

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
  // One pass of the background backup worker, the window going on meanwhile.
  void backup_pass() {
    auto pass = std::async(std::launch::async, [studio = shell->studio] { studio_app::run_backup_pass(*studio); });
    EXPECT_TRUE(spin([&] { return pass.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  }
};

class WholeRun : public studio::testing::BackupService {
 protected:
  void SetUp() override {
    ASSERT_FALSE(site.base().empty());
    seed_account();
    sign_in(b);
    first = open_window(a);
  }

  Window open_window(const studio::testing::Device& device) {
    studio_app::StudioEnvironment env;
    env.account_folder = device.computer.dir.path();
    env.monotonic_now = [this] { return studio_app::MonoTime(std::chrono::seconds(monotonic_seconds.load())); };
    env.unix_now = [] { return int64_t{1700000000}; };
    env.pause = [](std::chrono::milliseconds) {};
    env.show_folder = [](const std::filesystem::path&) {};
    env.open_in_browser = [](const std::string&) {};
    env.fetch_site_token = []() -> Result<std::string, live::LiveError> { return std::string("tok-1"); };
    auto opened = open_studio_shell(device.sites.path(), env, [] {});
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
    return Window{opened.ok() ? std::move(opened).value() : nullptr};
  }
  void plan(const Json& p) {
    std::ofstream(site.folder() / "plan.json.tmp", std::ios::trunc) << p.dump();
    std::filesystem::rename(site.folder() / "plan.json.tmp", site.folder() / "plan.json");
  }
  void screenshot(const std::string& name) {
    const char* folder = std::getenv("TQ_SCREENSHOT_DIR");
    if (!folder) return;
    std::filesystem::create_directories(folder);
    spin([] { return false; }, std::chrono::milliseconds(400));
    const std::string command = "import -window root -crop 1200x800+0+0 '" + (std::filesystem::path(folder) / name).string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  tq::testing::LoopbackService site{"tests/studio_app/site_service.py", "the site service stand-in", "tq-site"};
  tq::testing::ScopedEnv url{"TAVELQUORN_LIVE_URL", site.base()};
  tq::testing::ScopedEnv token{"TAVELQUORN_LIVE_TOKEN", std::string("unused")};
  std::atomic<int64_t> monotonic_seconds{1000};
  Window first;
};

TEST_F(WholeRun, AProjectIsBuiltPublishedBackedUpTrashedAndRestoredOnTheOtherComputer) {
  ASSERT_TRUE(first.shell);
  ASSERT_TRUE(first.screens_show("!document.getElementById('signed-out').hidden"));
  // Where the tray sits and what the desktop's file manager is called, in
  // the words of this desktop.
  const std::string signed_out = first.in_screens("return document.getElementById('signed-out').innerText;");
  EXPECT_NE(signed_out.find("Open the TavelQuorn icon in the top bar or system tray, choose Account, and sign in."),
            std::string::npos)
      << signed_out;
  EXPECT_EQ(first.in_screens("return document.getElementById('reveal').textContent;"), "Open in Files");
  screenshot("studio-signed-out.png");
  sign_in(a);
  // The page asks again every 2 seconds until this computer is signed in.
  ASSERT_TRUE(first.screens_show("!document.getElementById('app').hidden"));

  first.in_screens("document.getElementById('new-site').click(); document.querySelector('#new-menu [data-kind=site]').click();"
                   "document.getElementById('new-name').value = 'Corner Bakery';"
                   "document.getElementById('new-form').requestSubmit(); return true;");
  ASSERT_TRUE(first.screens_show("document.getElementById('site-name').textContent === 'Corner Bakery'"));
  const std::filesystem::path project = a.project("corner-bakery");
  ASSERT_TRUE(std::filesystem::exists(project / ".tavelquorn/project.json"));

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
  first.in_screens("document.getElementById('ask').value = 'A one page website for a bakery';"
                   "document.getElementById('ask-form').requestSubmit(); return true;");
  ASSERT_TRUE(first.screens_show("document.getElementById('thread').textContent.includes('Your bakery page is ready.')"));
  EXPECT_EQ(studio::read_project_meta(project)->synced_version, 1u);
  ASSERT_TRUE(spin([&] { return first.shell->window->preview_visible() && first.shell->window->preview_loaded(); }));
  ASSERT_TRUE(spin([&] { return first.in_preview("return document.title;") == "Corner Bakery"; }));
  EXPECT_EQ(first.in_screens("return document.querySelectorAll('.card').length;"), 1);
  screenshot("studio-built.png");
  first.in_screens("document.querySelector('.card button').click(); return true;");
  ASSERT_TRUE(first.screens_show("document.querySelector('.card').textContent.includes('Sent to 2 subscribers.')"));
  {
    std::ifstream log(site.folder() / "requests.jsonl");
    bool confirmed = false;
    for (std::string line; std::getline(log, line);) {
      const Json r = Json::parse(line);
      confirmed = confirmed || (r["path"] == "/v1/ai/confirm" && Json::parse(r["body"].get<std::string>()) == Json({{"id", "c1"}}));
    }
    EXPECT_TRUE(confirmed);
  }

  first.in_screens("document.getElementById('publish').click(); return true;");
  ASSERT_TRUE(first.screens_show("document.getElementById('site-state').textContent === 'Online'"));
  EXPECT_EQ(studio::read_project_meta(project)->published_version, 1u);
  EXPECT_EQ(first.in_screens("return document.getElementById('foot').textContent;"),
            "Changes are saved on this computer. This version is online.");
  // Nothing has reached the account yet, and the sync line says so.
  const std::string sync_line = "document.getElementById('bk-status').textContent";
  EXPECT_TRUE(first.screens_show(sync_line + " === 'Waiting to sync: Corner Bakery.'"))
      << first.in_screens("return " + sync_line + ";");

  plan({{"routes",
         {{"GET /v1/projects",
           {{"body",
             {{"projects",
               {{{"slug", "corner-bakery"}, {"name", "Corner Bakery"}, {"status", "live"},
                 {"url", "https://corner-bakery.tavelquorn.site"}, {"live_version", 1},
                 {"waiting_preview", {{"version", 2}, {"preview_url", "https://preview.tavelquorn.site/x"}, {"expires_at", "2026-12-20T10:00:00Z"}}}}}}}}}}}}});
  first.in_screens("document.getElementById('open-previews').click(); return true;");
  ASSERT_TRUE(first.screens_show("document.getElementById('previews-list').textContent.includes('Version 2 is waiting to be published.')"));
  EXPECT_FALSE(first.shell->window->preview_visible());
  screenshot("studio-previews.png");
  first.in_screens("document.getElementById('previews-close').click(); return true;");
  ASSERT_TRUE(spin([&] { return first.shell->window->preview_visible(); }));

  // What the account holds of the projects: the entries of its stream that
  // name one (by a keyed name, never the project's own id); this is the
  // only project.
  const auto account_entries = [&] {
    const nlohmann::ordered_json logs = service.read("files")["logs"];
    size_t count = 0;
    for (const auto& log : logs) {
      for (const auto& entry : log) {
        const auto id = entry.find("project_id");
        if (id != entry.end() && id->is_string() && !id->get<std::string>().empty()) ++count;
      }
    }
    return count;
  };
  EXPECT_EQ(account_entries(), 0u);

  // A pass the account refuses leaves the project named, with the reason.
  service.switches(nlohmann::ordered_json{{"files_fail_puts", 1000}});
  first.backup_pass();
  service.switches(nlohmann::ordered_json::object());
  EXPECT_EQ(studio::read_backup_state(project)->last, 0u);
  EXPECT_EQ(account_entries(), 0u) << "a refused upload reached the account";
  EXPECT_TRUE(first.screens_show(sync_line + ".startsWith('Waiting to sync: Corner Bakery. ') && " + sync_line +
                                 ".length > 40"))
      << first.in_screens("return " + sync_line + ";");
  screenshot("studio-waiting.png");
  // The worker's next pass saves the project to the account.
  first.backup_pass();
  ASSERT_EQ(studio::read_backup_state(project)->last, 1u);
  EXPECT_GT(account_entries(), 0u) << "the project is called synced but the account holds none of it";
  {
    std::lock_guard lock(first.shell->studio->backup_status.mutex);
    EXPECT_EQ(first.shell->studio->backup_status.value.code, "ok");
  }
  // The test's wall clock stands years back, so the page's own clock reads
  // the clean pass as long ago.
  EXPECT_TRUE(first.screens_show(sync_line + " === 'Synced' || " + sync_line + ".startsWith('Last synced ')"))
      << first.in_screens("return " + sync_line + ";");
  screenshot("studio-synced.png");

  first.in_screens("document.getElementById('delete-site').click(); return true;");
  ASSERT_TRUE(first.screens_show("document.getElementById('sites').children.length === 0"));
  const std::string in_trash =
      "Corner Bakery is in the Trash. It stays there until you delete it for good, and its online site goes offline then.";
  EXPECT_EQ(first.in_screens("return document.getElementById('foot').textContent;"), in_trash);
  EXPECT_GT(studio::read_trash_marks(project).trashed, 0);
  // Its next pass carries the trash mark into the account's index.
  first.backup_pass();

  sign_in(b);
  Window second = open_window(b);
  ASSERT_TRUE(second.shell);
  ASSERT_TRUE(second.screens_show("!document.getElementById('app').hidden"));
  EXPECT_TRUE(second.screens_show("document.getElementById('sites').children.length === 0"));
  // Its first pass brings the account's projects here, but not one that
  // waits in the Trash: that one stays there until the person restores it.
  second.backup_pass();
  EXPECT_FALSE(std::filesystem::exists(b.project("corner-bakery")));
  {
    std::lock_guard lock(second.shell->studio->backup_status.mutex);
    EXPECT_EQ(second.shell->studio->backup_status.value.code, "ok");
  }
  second.in_screens("document.getElementById('open-trash').click(); return true;");
  ASSERT_TRUE(second.screens_show("document.getElementById('trash-list').textContent.includes('Corner Bakery')"));
  EXPECT_FALSE(second.shell->window->preview_visible());
  screenshot("studio-trash.png");
  second.in_screens("document.querySelector('#trash-list button').click(); return true;");
  ASSERT_TRUE(second.screens_show("document.getElementById('sites').textContent.includes('Corner Bakery')"));
  ASSERT_TRUE(second.screens_show("document.getElementById('trash-note').textContent === 'The Trash is empty.'"));
  const std::filesystem::path restored = b.project("corner-bakery");
  EXPECT_EQ(studio::read_trash_marks(restored).trashed, 0);
  EXPECT_EQ(studio::testing::folder_files(restored), studio::testing::folder_files(project));
  EXPECT_EQ(tq::testing::file_text(restored / "index.html"), page);
  EXPECT_EQ(studio::read_project_meta(restored)->id, studio::read_project_meta(project)->id);
  // Opened there, it previews from its restored folder with its conversation.
  second.in_screens("document.getElementById('trash-close').click(); document.querySelector('#sites button').click(); return true;");
  ASSERT_TRUE(second.screens_show("document.getElementById('thread').textContent.includes('Your bakery page is ready.')"));
  ASSERT_TRUE(spin([&] { return second.shell->window->preview_visible() && second.shell->window->preview_loaded(); }));
  EXPECT_TRUE(spin([&] { return second.in_preview("return document.title;") == "Corner Bakery"; }));
  screenshot("studio-restored.png");

  // The restore's newer mark reaches the first computer with the pass that
  // next runs the account-wide step, 15 minutes on.
  monotonic_seconds += 900;
  first.backup_pass();
  EXPECT_EQ(studio::read_trash_marks(project).trashed, 0);
  EXPECT_TRUE(first.screens_show("document.getElementById('sites').textContent.includes('Corner Bakery')"));
  // Back in the list, it is no longer said to be in the Trash.
  EXPECT_EQ(first.in_screens("return document.getElementById('foot').textContent;"), "");
}

}  // namespace
}  // namespace tq::studio_window
