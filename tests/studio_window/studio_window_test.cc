// The studio's own window on a virtual display: the screens view loads the
// page from `tqstudio` with its page channel, the preview view serves a
// real project folder from `tqpreview` (decoding, containment, links, the
// 25 MiB cap, one 404 for every failure), has no page channel, and keeps
// its pages on their project's origin, sending https popups to the browser.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/temp_dir.h"
#include "studio_app/studio_protocols.h"
#include "studio_window/studio_window.h"

namespace tq::studio_window {
namespace {

using Json = nlohmann::json;

// Three links that ask for a new window, of which only the https one may reach the browser. The
// page's length is also the expected body size for "/", so the text can change without touching
// that test.
const std::string kIndex =
    "<html><head><title>Menu</title></head><body>"
    "<a id=out target=_blank href=\"https://example.com/popup\">out</a>"
    "<a id=data target=_blank href=\"data:text/html,x\">data</a>"
    "<a id=plain target=_blank href=\"http://example.com/\">plain</a></body></html>";

// Makes the parent folders first and writes in binary, so a file has exactly as many bytes as its
// text, which the size checks rely on.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs the main loop until `done` holds or 60 seconds pass: a web process
// starved by a machine whose every core is busy may take that long.
// Sleeps when an iteration found nothing to dispatch, which is what
// g_main_context_iteration reports; gtk_main_iteration_do reports whether
// gtk_main has quit, always true outside gtk_main, so its loop never slept
// and spun a core the web processes it waits for needed.
template <typename Done>
bool spin_until(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Asks once more after the loop, so a condition met by the last iteration still counts and a
  // timeout gives false. `done` is called many times and should only look, not change anything.
  return done();
}

// Runs the main loop for a while, for what should not happen.
void spin_for(std::chrono::milliseconds span) {
  // Always takes the whole span, since there is no event to wait for when something must not
  // happen.
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Opens a real window over a temporary sites root for each test. Page messages and browser
// requests are collected in plain vectors while the main loop turns, so a test has to spin before
// it looks at them.
class StudioWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto project = sites.path() / "menu";
    write_text(project / "index.html",
               kIndex);
    write_text(project / "about/index.html", "about");
    write_text(project / "a b.txt", "blank");
    // An extension with no known type, to be served as application/octet-stream.
    write_text(project / "data.qqq", "odd");
    write_text(project / ".tavelquorn/project.json", "{}");
    // Inside the sites root but outside the project, so the preview must be held to its project's
    // folder and not merely to the root.
    write_text(sites.path() / "secret.txt", "outside");
    write_text(sites.path() / "other/index.html", "other project");
    // The link's target exists, so a 404 for it comes from the link leading out of the project and
    // not from a missing file.
    std::filesystem::create_symlink(sites.path() / "secret.txt", project / "out.txt");
    // Exactly at the cap, which is still served; the next file is one byte over and is refused.
    std::ofstream(project / "big.bin", std::ios::binary) << std::string(studio_app::kPreviewFileCap, 'b');
    std::ofstream(project / "bigger.bin", std::ios::binary) << std::string(studio_app::kPreviewFileCap + 1, 'b');
    StudioWindowOptions options;
    options.sites_root = sites.path();
    options.on_page_message = [this](const std::string& text, const std::string& uri) { messages.push_back({text, uri}); };
    options.open_in_browser = [this](const std::string& url) { browser.push_back(url); };
    auto opened = StudioWindow::open(std::move(options));
    ASSERT_TRUE(opened.ok()) << opened.error();
    window = std::move(opened).value();
    // Scripts run in the screens view need its page, so no test starts before it has loaded.
    ASSERT_TRUE(spin_until([this] { return window->screens_loaded(); }));
  }

  // The JSON result of an async function body in a view.
  Json call(bool preview, const std::string& body) {
    // The view answers through a callback, so the main loop is run until it sets `finished`, which
    // makes the call look synchronous to the test.
    bool finished = false;
    std::string result;
    auto done = [&](bool ok, const std::string& text) {
      finished = true;
      // A script's error text becomes a JSON string, so it parses like a result and shows up in
      // the failed comparison.
      result = ok ? text : Json(text).dump();
    };
    if (preview) {
      window->call_in_preview(body, done);
    } else {
      window->call_in_screens(body, done);
    }
    EXPECT_TRUE(spin_until([&] { return finished; }));
    // An empty result counts as null, and text that is not JSON gives a discarded value, not an
    // exception.
    return Json::parse(result.empty() ? "null" : result, nullptr, false);
  }

  // Places the preview, shows the project and waits for its page. The ASSERT ends only this
  // helper, not the test that called it.
  void show_menu() {
    window->place_preview(400, 60, 700, 600);
    window->show_preview("menu");
    ASSERT_TRUE(spin_until([this] { return window->preview_loaded(); }));
  }

  // Declared before the window, so the folder is removed only after the window that serves from it
  // is gone.
  tq::testing::TempDir sites{"tq-window-sites"};
  std::unique_ptr<StudioWindow> window;
  std::vector<std::pair<std::string, std::string>> messages;
  std::vector<std::string> browser;
};

TEST_F(StudioWindowTest, TheScreensViewShowsThePageAndCarriesItsMessages) {
  EXPECT_EQ(call(false, "return document.title;"), "TavelQuorn Studio");
  EXPECT_EQ(call(false, "return location.href;"), "tqstudio://localhost/index.html");
  // The page's first commands ask for the version, then the state.
  ASSERT_TRUE(spin_until([this] { return messages.size() >= 2; }));
  EXPECT_EQ(messages[0], std::make_pair(std::string(R"({"id":1,"cmd":"app.version","args":{}})"),
                                        std::string("tqstudio://localhost/index.html")));
  EXPECT_EQ(messages[1].first, R"({"id":2,"cmd":"state","args":{}})");
  // Posts straight to the channel; the text must arrive unchanged, without the `args` the page's
  // own commands carry.
  call(false, "window.ipc.postMessage('{\"id\":99,\"cmd\":\"app.version\"}'); return true;");
  ASSERT_TRUE(spin_until([this] { return messages.back().first == R"({"id":99,"cmd":"app.version"})"; }));
  // The page gets a message as an argument, whatever characters it holds.
  call(false, "window.tqStudio = { on: (m) => { window.__got = m; } }; return true;");
  window->send_to_page(R"({"kind":"event","text":"\u2028');alert(1);//"})");
  EXPECT_EQ(call(false, "await new Promise((r) => setTimeout(r, 50)); return window.__got;"),
            Json({{"kind", "event"}, {"text", "\u2028');alert(1);//"}}));
  // Leaving the screens origin is refused.
  call(false, "location.href = 'https://example.com/'; return true;");
  // A refused navigation gives no signal to wait for, so it gets time to happen before the address
  // is checked.
  spin_for(std::chrono::milliseconds(300));
  EXPECT_EQ(call(false, "return location.href;"), "tqstudio://localhost/index.html");
}

TEST_F(StudioWindowTest, ThePreviewProtocolServesTheProjectAndOne404ForEveryFailure) {
  show_menu();
  EXPECT_EQ(window->preview_uri(), "tqpreview://menu.localhost/");
  // Fetched from inside the preview page, so each path resolves against the project's own origin
  // and passes through the real protocol handler.
  const Json got = call(true, R"(
    const paths = ['/', '/about/', '/a%20b.txt', '/data.qqq', '/big.bin', '/bigger.bin', '/%2e%2e/secret.txt',
                   '/.tavelquorn/project.json', '/about%5Cindex.html', '/out.txt', '/missing.html'];
    const out = [];
    for (const p of paths) {
      const r = await fetch(p);
      const body = await r.arrayBuffer();
      out.push([p, r.status, r.headers.get('content-type'), r.headers.get('cache-control'), body.byteLength]);
    }
    return out;)");
  // Sizes are those of the files SetUp wrote: "about" and "blank" have 5 bytes, "odd" has 3. The
  // six failures share status, type, caching and a 9-byte body, so the page cannot tell a hidden
  // file from a missing one.
  const Json expected = Json::array({
      {"/", 200, "text/html; charset=utf-8", "no-store", kIndex.size()},
      {"/about/", 200, "text/html; charset=utf-8", "no-store", 5},
      {"/a%20b.txt", 200, "text/plain; charset=utf-8", "no-store", 5},
      {"/data.qqq", 200, "application/octet-stream", "no-store", 3},
      {"/big.bin", 200, "application/octet-stream", "no-store", studio_app::kPreviewFileCap},
      {"/bigger.bin", 404, "text/plain", "no-store", 9},
      {"/%2e%2e/secret.txt", 404, "text/plain", "no-store", 9},
      {"/.tavelquorn/project.json", 404, "text/plain", "no-store", 9},
      {"/about%5Cindex.html", 404, "text/plain", "no-store", 9},
      {"/out.txt", 404, "text/plain", "no-store", 9},
      {"/missing.html", 404, "text/plain", "no-store", 9},
  });
  // Checked first because a failed script gives a single string, which has size 1 and not 11; the
  // dump then shows its error.
  ASSERT_EQ(got.size(), expected.size()) << got.dump();
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << i;
}

TEST_F(StudioWindowTest, ThePreviewHasNoPageChannelAndStaysOnItsProject) {
  show_menu();
  // `typeof` gives "undefined" for what is absent without throwing. Both the page's wrapper and
  // WebKit's own message handler are looked for, as either would be a channel.
  EXPECT_EQ(call(true, "return [typeof window.ipc, typeof (window.webkit && window.webkit.messageHandlers && "
                       "window.webkit.messageHandlers.ipc)];"),
            Json({"undefined", "undefined"}));
  // The https link is clicked last, so once it reaches the browser the other two clicks have been
  // made; the extra spin gives them time to show up wrongly.
  call(true, "for (const id of ['data', 'plain', 'out']) document.getElementById(id).click(); return true;");
  spin_until([this] { return browser.size() >= 1; });
  spin_for(std::chrono::milliseconds(200));
  EXPECT_EQ(browser, std::vector<std::string>{"https://example.com/popup"});
  // The other project exists on disk, so staying put shows that its origin was refused, not that
  // its page was missing.
  for (const char* away : {"https://example.com/", "tqpreview://other.localhost/"}) {
    call(true, std::string("location.href = '") + away + "'; return true;");
    spin_for(std::chrono::milliseconds(200));
    EXPECT_EQ(call(true, "return location.href;"), "tqpreview://menu.localhost/") << away;
  }
  // A move within the project must still work, or a preview that blocked every navigation would
  // pass the checks above.
  call(true, "location.href = '/about/'; return true;");
  spin_until([this] { return window->preview_uri() == "tqpreview://menu.localhost/about/"; });
  EXPECT_EQ(window->preview_uri(), "tqpreview://menu.localhost/about/");
}

// The web views below a widget, found through the widget tree.
void collect_views(GtkWidget* widget, std::vector<WebKitWebView*>& views) {
  // Does not stop at a web view, but goes on into whatever is a container. The walk uses
  // gtk_container_forall, which also visits the internal children that gtk_container_foreach
  // leaves out.
  if (WEBKIT_IS_WEB_VIEW(widget)) views.push_back(WEBKIT_WEB_VIEW(widget));
  if (!GTK_IS_CONTAINER(widget)) return;
  gtk_container_forall(
      GTK_CONTAINER(widget),
      +[](GtkWidget* child, gpointer data) { collect_views(child, *static_cast<std::vector<WebKitWebView*>*>(data)); },
      &views);
}

// Frees the list but not the windows, and takes no references, so the pointers hold only while the
// windows live.
std::vector<GtkWidget*> toplevels() {
  std::vector<GtkWidget*> out;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

TEST_F(StudioWindowTest, ClosingAWindowReleasesItsTwoWebContexts) {
  // The fixture's window is already open, so the second window's widgets are found as those not in
  // this snapshot.
  const std::vector<GtkWidget*> before = toplevels();
  StudioWindowOptions options;
  options.sites_root = sites.path();
  auto second = StudioWindow::open(std::move(options));
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_TRUE(spin_until([&] { return (*second)->screens_loaded(); }));
  std::vector<WebKitWebView*> views;
  for (GtkWidget* top : toplevels()) {
    if (std::find(before.begin(), before.end(), top) == before.end()) collect_views(top, views);
  }
  ASSERT_EQ(views.size(), 2u);
  // These pointers are borrowed, so the test itself does not keep the contexts alive. They must
  // differ, as the screens and the preview each have their own.
  gpointer contexts[2] = {webkit_web_view_get_context(views[0]), webkit_web_view_get_context(views[1])};
  ASSERT_NE(contexts[0], contexts[1]);
  // GLib sets each array element to null when its context is finalized, so the loop variable has
  // to be a reference to the element itself.
  for (gpointer& context : contexts) g_object_add_weak_pointer(G_OBJECT(context), &context);
  second = std::unique_ptr<StudioWindow>();
  // The release may need turns of the main loop after the window is dropped, so it is waited for
  // and not checked at once.
  EXPECT_TRUE(spin_until([&] { return contexts[0] == nullptr && contexts[1] == nullptr; }));
  // A context that is still alive would later write null into this array after it has left the
  // stack, so its weak pointer is taken back.
  for (gpointer& context : contexts) {
    if (context) g_object_remove_weak_pointer(G_OBJECT(context), &context);
  }
}

}  // namespace
}  // namespace tq::studio_window

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // GTK must be started before any test opens a window, hence a main of its own. The check variant
  // returns false without a display, where gtk_init would end the program.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display could be opened; skipping the window tests\n");
    // 77 is the exit code Automake's test harness reads as skipped, so a machine without a display
    // is not counted as a failure.
    return 77;
  }
  return RUN_ALL_TESTS();
}
