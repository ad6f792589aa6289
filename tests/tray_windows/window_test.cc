// The tray's real windows on a virtual X server with a session bus of its
// own: the Setup window's page driven by DOM clicks evaluated in it, with
// every message it posts recorded, connecting Cursor and Claude Code (their
// configuration files then hold this system's entry), and, from a tray of a
// store its shell names, Claude Desktop too, each entry then serving that
// store as the MCP SDK's client starts it, the built-in page
// refusing to navigate away, the icon's menu popped up, the icon shown as a
// status icon by a tray host of the older protocol, and a restart from the
// menu against the real daemon. Screenshots go to the folder named by
// TQ_TRAY_SCREENSHOTS, else the test's temporary folder. Skipped, with the
// reason, where no X server can start.
#include <glib.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>

#include "tray_fixture.h"

#include "common/lingering_processes.h"
#include "common/mcp_sdk_client.h"
#include "common/run_program.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "daemon_process.h"
#include "desktop/event_loop.h"
#include "desktop/tray_icon.h"
#include "local_state/housekeeping_files.h"
#include "local_state/well_known_paths.h"
#include "platform/child_process.h"
#include "platform/file_lock.h"
#include "platform/process_handle.h"
#include "platform/read_capped.h"
#include "base/time.h"
#include "store/file_system.h"
#include "store/store_lock.h"
#include "tray/start_failure.h"
#include "tray_windows/tray_windows.h"

namespace tq::tray::testing {
namespace {

using daemon::testing::DaemonProcess;
using daemon::testing::DaemonSandbox;
using tq::testing::ClientEntry;
using tq::testing::entry_in;
using Clock = std::chrono::steady_clock;

// One X server and one session bus for the whole test program; GTK opens
// the display once per process.
class VirtualDisplay {
 public:
  static VirtualDisplay& get() {
    static VirtualDisplay* display = new VirtualDisplay();
    return *display;
  }
  const std::string& failure() const { return failure_; }

 private:
  VirtualDisplay() {
    if (!fs::exists("/usr/bin/Xvfb")) {
      failure_ = "no X server here (/usr/bin/Xvfb is missing)";
      return;
    }
    // A program that dies by a signal runs no exit handler: the X server,
    // the bus, the tray host and the daemons its tests started are ended
    // by its watcher then, which starts before any of them.
    tq::testing::end_processes_naming_after_this_program(
        {fs::temp_directory_path(), tq::testing::socket_temp_directory()});
    platform::SpawnOptions x;
    x.program = "/usr/bin/Xvfb";
    x.args = {"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"};
    x.stdin_redirect = platform::StdioRedirect::null();
    x.stdout_redirect = platform::StdioRedirect::pipe();
    x.stderr_redirect = platform::StdioRedirect::null();
    auto server = platform::spawn_process(x);
    if (!server.ok()) {
      failure_ = "the X server could not start: " + server.error().message;
      return;
    }
    const std::string display = read_line(server.value().stdout_pipe().get());
    if (display.empty()) {
      failure_ = "the X server did not say which display it opened";
      return;
    }
    x_.emplace(std::move(server).value());
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    if (fs::exists("/usr/bin/dbus-daemon")) {
      platform::SpawnOptions bus;
      bus.program = "/usr/bin/dbus-daemon";
      bus.args = {"--session", "--nofork", "--print-address=1"};
      bus.stdin_redirect = platform::StdioRedirect::null();
      bus.stdout_redirect = platform::StdioRedirect::pipe();
      bus.stderr_redirect = platform::StdioRedirect::null();
      if (auto started = platform::spawn_process(bus); started.ok()) {
        const std::string address = read_line(started.value().stdout_pipe().get());
        if (!address.empty()) {
          ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
          // What the bus starts on demand (the accessibility bus and its
          // registry) is the bus's own, ended with it at exit.
          tq::testing::keep_for_the_program(
              std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address, "DBUS_STARTER_BUS_TYPE="});
        }
        bus_.emplace(std::move(started).value());
      }
    }
    // A tray host from Debian shows the icon in the screen's top left corner.
    if (fs::exists("/usr/bin/trayer")) {
      platform::SpawnOptions host;
      host.program = "/usr/bin/trayer";
      host.args = {"--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "64",
                   "--heighttype", "pixel", "--height", "32", "--transparent", "false"};
      host.stdin_redirect = platform::StdioRedirect::null();
      host.stdout_redirect = platform::StdioRedirect::null();
      host.stderr_redirect = platform::StdioRedirect::null();
      if (auto started = platform::spawn_process(host); started.ok()) tray_host_.emplace(std::move(started).value());
    }
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    pin_glib_user_folders(tq::testing::process_temp_dir("tq-webkit", "user"));
    auto loop = desktop::EventLoop::create();
    if (!loop.ok()) {
      failure_ = "GTK could not open the virtual display: " + loop.error();
      return;
    }
    loop_ = std::move(loop).value();
    for (const auto* kept : {&x_, &bus_, &tray_host_}) {
      if (*kept) tq::testing::keep_for_the_program((*kept)->pid());
    }
    std::atexit([] {
      VirtualDisplay& d = get();
      if (d.tray_host_) (void)d.tray_host_->kill();
      if (d.bus_) (void)d.bus_->kill();
      if (d.x_) (void)d.x_->kill();
    });
  }
  // WebKit keeps its cache and storage under GLib's user folders, which
  // GLib reads once per process: the first window's test would fix them in
  // its sandbox, and the later tests' windows write there again after that
  // sandbox is gone. They are read here, pointed at a folder the program
  // keeps, and the settings the tests give the tray are put back.
  static void pin_glib_user_folders(const fs::path& folder) {
    const struct {
      const char* name;
      const char* sub;
    } folders[] = {{"HOME", "home"}, {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"}, {"XDG_CONFIG_HOME", "config"}};
    std::vector<std::unique_ptr<tq::testing::ScopedEnv>> pinned;
    for (const auto& f : folders) {
      fs::create_directories(folder / f.sub);
      pinned.push_back(std::make_unique<tq::testing::ScopedEnv>(f.name, (folder / f.sub).string()));
    }
    (void)g_get_home_dir();
    (void)g_get_user_data_dir();
    (void)g_get_user_cache_dir();
    (void)g_get_user_config_dir();
  }
  static std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

 public:
  std::unique_ptr<desktop::EventLoop> loop_;

 private:
  std::string failure_;
  std::optional<platform::ChildProcess> x_;
  std::optional<platform::ChildProcess> bus_;

 public:
  std::optional<platform::ChildProcess> tray_host_;
};

// Records every event before the loop hands it to the controller.
class RecordingLoopSender : public EventSender {
 public:
  explicit RecordingLoopSender(std::shared_ptr<tray_windows::LoopSender> inner) : inner_(std::move(inner)) {}
  bool post(TrayEvent event) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    return inner_->post(std::move(event));
  }
  std::vector<TrayEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::shared_ptr<tray_windows::LoopSender> inner_;
  std::mutex mutex_;
  std::vector<TrayEvent> events_;
};

// The real icon, with the menu it was last given kept for the test to read.
class MenuOnTheIcon : public MenuHost {
 public:
  explicit MenuOnTheIcon(MenuHost& icon) : icon_(icon) {}
  Status<std::string> create_icon(const TrayMenu& menu, const std::string& tooltip) override {
    shown = menu;
    return icon_.create_icon(menu, tooltip);
  }
  bool has_icon() const override { return icon_.has_icon(); }
  void set_menu(const TrayMenu& menu) override {
    shown = menu;
    icon_.set_menu(menu);
  }
  void set_tooltip(const std::string& tooltip) override { icon_.set_tooltip(tooltip); }
  void quit(int code) override { icon_.quit(code); }
  // The line that starts with `prefix`, or "" when none does.
  std::string line_starting(const std::string& prefix) const {
    for (const MenuItem& item : shown) {
      if (item.label.starts_with(prefix)) return item.label;
    }
    return {};
  }
  TrayMenu shown;

 private:
  MenuHost& icon_;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VirtualDisplay& display = VirtualDisplay::get();
    if (!display.failure().empty()) GTEST_SKIP() << display.failure();
    loop_ = display.loop_.get();
    sandbox_.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_uninstall");
    sandbox_.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_stdio");
    sandbox_.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_admin");
    for (const auto& [name, value] : sandbox_.env()) {
      if (name == "PATH") continue;
      env_.push_back(std::make_unique<tq::testing::ScopedEnv>(name.c_str(), value));
    }
    fs::create_directories(sandbox_.data_dir());
    fs::create_directories(home() / ".cursor");
    fs::create_directories(home() / ".claude");
    shots_ = std::getenv("TQ_TRAY_SCREENSHOTS") ? fs::path(std::getenv("TQ_TRAY_SCREENSHOTS")) : sandbox_.root();
    context_.data_dir = sandbox_.data_dir();
    context_.account_dir = sandbox_.root() / "account";
    context_.program_folder = sandbox_.install_dir();
    context_.now_unix_ms = [] { return base::now_unix_ms(); };
    context_.dialogs = &dialogs_;
    context_.desktop = &desktop_;
    auto inner = std::make_shared<tray_windows::LoopSender>(loop_->poster());
    loop_sender_ = inner;
    sender_ = std::make_shared<RecordingLoopSender>(inner);
    windows_.emplace(*loop_, sandbox_.root() / "icon", context_.addresses, desktop_);
    menu_.emplace(*windows_);
    controller_.emplace(context_, *menu_, *windows_, sender_, std::nullopt);
    inner->attach(&*controller_);
    windows_->attach(&*controller_);
  }
  void TearDown() override {
    if (!windows_) return;
    for (WindowKind kind : {WindowKind::kSetup, WindowKind::kAccount, WindowKind::kKeys, WindowKind::kBuilder}) {
      windows_->close(kind);
    }
    loop_->run_pending();
    // A worker of this test may still post after the controller is gone.
    loop_sender_->attach(nullptr);
  }
  fs::path home() const { return sandbox_.root() / "home"; }
  // A controller of its own that shows its boxes through `dialogs`.
  void use_dialogs(Dialogs& dialogs) {
    context_.dialogs = &dialogs;
    loop_sender_->attach(nullptr);
    windows_->attach(nullptr);
    controller_.emplace(context_, *menu_, *windows_, sender_, std::nullopt);
    loop_sender_->attach(&*controller_);
    windows_->attach(&*controller_);
  }

  // Runs the loop until `done` holds or `limit` passes.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      loop_->run_pending();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // The box that tells how a restart went (the first-run question may
  // follow it once the fresh daemon serves).
  std::optional<ShownDialog> restart_told() {
    for (const ShownDialog& shown : dialogs_.shown) {
      if (shown.title == "TavelQuorn") return shown;
    }
    return std::nullopt;
  }
  // The script's value as text, evaluated in the Setup page.
  std::string eval(const std::string& script, WindowKind kind = WindowKind::kSetup) {
    desktop::WebWindow* window = windows_->window(kind);
    if (!window) return "<no window>";
    std::optional<std::string> result;
    window->evaluate_with_result(script, [&](bool ok, const std::string& text) { result = ok ? text : "<error " + text + ">"; });
    pump_until([&] { return result.has_value(); }, std::chrono::seconds(10));
    return result.value_or("<no answer>");
  }
  std::vector<std::string> posted() {
    std::vector<std::string> texts;
    for (const TrayEvent& event : sender_->events()) {
      if (auto* a = std::get_if<SetupAction>(&event)) texts.push_back(a->action + ":" + a->client);
      if (auto* c = std::get_if<SetupCommand>(&event)) texts.push_back("setup:" + c->word);
      if (auto* r = std::get_if<SetupAccountRequest>(&event)) texts.push_back(r->text);
    }
    return texts;
  }
  bool has_posted(const std::string& text) {
    const auto all = posted();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  // A window just redrawn may not have painted yet: an image of one flat
  // colour is a few hundred bytes, so the picture is taken again, with the
  // loop running in between, until it shows something.
  void screenshot(unsigned long window, const std::string& name) {
    const fs::path file = shots_ / name;
    for (int attempt = 0; attempt < 20; ++attempt) {
      const auto run = tq::testing::run_program(
          "/usr/bin/import", {"-window", window ? std::to_string(window) : std::string("root"), file.string()});
      EXPECT_TRUE(run.success) << run.err;
      if (fs::exists(file) && fs::file_size(file) > 1000u) return;
      pump_until([] { return false; }, std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the window never painted: " << file;
  }

  desktop::EventLoop* loop_ = nullptr;
  DaemonSandbox sandbox_;
  std::vector<std::unique_ptr<tq::testing::ScopedEnv>> env_;
  fs::path shots_;
  ScriptedDialogs dialogs_;
  RecordingDesktop desktop_;
  TrayContext context_;
  std::shared_ptr<tray_windows::LoopSender> loop_sender_;
  std::shared_ptr<RecordingLoopSender> sender_;
  std::optional<tray_windows::TrayWindows> windows_;
  std::optional<MenuOnTheIcon> menu_;
  std::optional<TrayController> controller_;
};

TEST_F(WindowTest, TheSetupPageConnectsCursorAndClaudeCodeThroughItsButtons) {
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  controller_->open_setup_window();
  ASSERT_TRUE(windows_->is_open(WindowKind::kSetup));
  // On load the page pulls every row and asks for its state.
  ASSERT_TRUE(pump_until([&] { return has_posted("setup:init"); })) << ::testing::PrintToString(posted());
  for (const char* id : {"claude-desktop", "claude-code", "cursor", "devin-desktop", "antigravity"}) {
    EXPECT_TRUE(has_posted(std::string("pull:") + id)) << id;
  }
  EXPECT_FALSE(has_posted("pull:chatgpt"));
  EXPECT_FALSE(has_posted("pull:grok"));
  ASSERT_TRUE(pump_until([&] { return eval("document.getElementById('daemon').textContent") == "Reachable"; }))
      << eval("document.getElementById('daemon').textContent");
  EXPECT_EQ(eval("document.getElementById('stepLabel').textContent"), "Step 1 of 5");

  // Get started, skip the account, on to the assistants.
  eval("document.getElementById('start').click()");
  ASSERT_TRUE(pump_until([&] { return has_posted(R"({"op":"providers"})"); })) << ::testing::PrintToString(posted());
  eval("document.getElementById('skip').click(); document.getElementById('toClients').click()");
  EXPECT_EQ(eval("document.getElementById('stepLabel').textContent"), "Step 4 of 5");
  EXPECT_EQ(eval("document.querySelector('[data-client=cursor] button[data-action]').textContent"), "Set up Cursor");
  // The relay rows have nothing to pull: they show the sharing state.
  EXPECT_EQ(eval("document.querySelector('[data-client=chatgpt] .badge').textContent"), "not shared");
  EXPECT_EQ(eval("document.querySelector('[data-client=grok] .badge').textContent"), "not shared");
  eval("document.querySelector('[data-client=cursor] button[data-action]').click()");
  eval("document.querySelector('[data-client=\"claude-code\"] button[data-action]').click()");
  ASSERT_TRUE(pump_until([&] { return has_posted("install:cursor") && has_posted("install:claude-code"); }));
  ASSERT_TRUE(pump_until([&] {
    return eval("document.querySelector('[data-client=cursor] .badge').textContent") == "set up" &&
           eval("document.querySelector('[data-client=\"claude-code\"] .badge').textContent") == "set up";
  })) << eval("document.getElementById('rows').innerText");
  const std::string stdio = (sandbox_.install_dir() / "tavelquorn_stdio").string();
  const nlohmann::json cursor = nlohmann::json::parse(tq::testing::file_text(home() / ".cursor" / "mcp.json"));
  EXPECT_EQ(cursor["mcpServers"]["tavelquorn"]["command"], stdio);
  const nlohmann::json plugin =
      nlohmann::json::parse(tq::testing::file_text(home() / ".claude" / "skills" / "tavelquorn" / ".mcp.json"));
  EXPECT_EQ(plugin["mcpServers"]["tavelquorn"]["command"], stdio);
  EXPECT_TRUE(fs::exists(home() / ".claude" / "skills" / "tavelquorn" / ".tavelquorn-managed"));
  // The result text arrives in the row, drawn as text.
  EXPECT_NE(eval("document.querySelector('[data-client=cursor] .message').textContent"), "");
  screenshot(windows_->window(WindowKind::kSetup)->native_id(), "setup-window.png");

  // The built-in page cannot be taken elsewhere, and it still speaks for the tray.
  eval("location.href = 'https://example.test/'");
  pump_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(windows_->window(WindowKind::kSetup)->uri(), "about:blank");
  EXPECT_EQ(eval("document.getElementById('stepLabel').textContent"), "Step 4 of 5");
  eval("document.getElementById('close').click()");
  ASSERT_TRUE(pump_until([&] { return !windows_->is_open(WindowKind::kSetup); }));
}

// Claude Desktop's row says what its state holds, card and badge alike:
// not found, found without this system's entry, and set up once "Repair
// connection" wrote it.
TEST_F(WindowTest, TheClaudeDesktopCardSaysWhatItsStateHolds) {
  controller_->open_setup_window();
  ASSERT_TRUE(pump_until([&] { return has_posted("setup:init"); })) << ::testing::PrintToString(posted());
  eval("document.getElementById('start').click(); document.getElementById('skip').click();"
       "document.getElementById('toClients').click()");
  const auto row = [&](const std::string& part) {
    return eval("document.querySelector('[data-client=\"claude-desktop\"] ." + part + "').textContent");
  };
  struct Stage {
    std::string badge;
    std::string card;
  };
  const auto shows = [&](const Stage& stage) {
    return pump_until([&] { return row("badge") == stage.badge && row("copy") == stage.card; });
  };
  const Stage absent{"not detected",
                     "Claude Desktop was not found on this computer. If you install it later, come back here to "
                     "connect it."};
  ASSERT_TRUE(shows(absent)) << row("badge") << " / " << row("copy");

  const fs::path claude = sandbox_.root() / "xdg-config" / "Claude";
  write_text(claude / "Preferences", "{}");
  eval("window.ipc.postMessage('pull:claude-desktop')");
  const Stage found{"detected, not set up",
                    "Claude Desktop is installed but does not list TavelQuorn yet. Repair connection adds it."};
  ASSERT_TRUE(shows(found)) << row("badge") << " / " << row("copy");

  eval("document.querySelector('[data-client=\"claude-desktop\"] button[data-action]').click()");
  const Stage set_up{"set up", "TavelQuorn is available in Claude Desktop as a local MCP server."};
  EXPECT_TRUE(shows(set_up)) << row("badge") << " / " << row("copy");
  EXPECT_NE(tq::testing::file_text(claude / "claude_desktop_config.json").find("\"tavelquorn\""), std::string::npos);
  screenshot(windows_->window(WindowKind::kSetup)->native_id(), "setup-claude-desktop.png");
}

// A tray started from a shell that names another store than the one an AI
// client reaches by itself (TAVELQUORN_DIR set, or XDG_DATA_HOME moved,
// which a client's environment drops): the Setup page says which folder
// the entries serve, and Cursor, Claude Code and Claude Desktop connected
// from its buttons each remember, started as the client starts them, into
// the tray's store, where a recall from that shell finds it. No daemon
// ever serves the default store.
TEST_F(WindowTest, ATrayForAStoreItsShellNamesConnectsEveryClientToThatStore) {
  const auto modules = tq::testing::mcp_sdk_modules();
  ASSERT_TRUE(modules) << tq::testing::kSdkMissing;
  struct Shell {
    std::string variable;
    fs::path value;
    fs::path store;
  };
  const std::vector<Shell> shells = {
      {"TAVELQUORN_DIR", sandbox_.root() / "altdata", sandbox_.root() / "altdata"},
      {"XDG_DATA_HOME", sandbox_.root() / "moved-data", sandbox_.root() / "moved-data" / "TavelQuorn" / "data"},
  };
  // The person's folders are the default ones, which a client that passes
  // on only HOME of them finds too.
  const fs::path default_store = home() / ".local" / "share" / "TavelQuorn" / "data";
  fs::create_directories(default_store.parent_path());
  daemon::testing::SessionlessRuntimeCleanup cleanup;
  cleanup.remember(fs::canonical(default_store.parent_path()) / "data");
  const fs::path claude = home() / ".config" / "Claude";
  const std::string stdio = (sandbox_.install_dir() / "tavelquorn_stdio").string();
  for (const Shell& shell : shells) {
    SCOPED_TRACE(shell.variable);
    sandbox_.env().erase("TAVELQUORN_DIR");
    sandbox_.env()["XDG_DATA_HOME"] = (home() / ".local" / "share").string();
    sandbox_.env()["XDG_CONFIG_HOME"] = (home() / ".config").string();
    sandbox_.env()[shell.variable] = shell.value.string();
    std::vector<std::unique_ptr<tq::testing::ScopedEnv>> tray_env;
    for (const char* name : {"TAVELQUORN_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const auto set = sandbox_.env().find(name);
      tray_env.push_back(std::make_unique<tq::testing::ScopedEnv>(
          name, set == sandbox_.env().end() ? std::nullopt : std::optional<std::string>(set->second)));
    }
    for (const fs::path& folder : {home() / ".cursor", home() / ".claude", claude}) {
      fs::remove_all(folder);
      fs::create_directories(folder);
    }
    write_text(claude / "Preferences", "{}");
    // The person's daemon, brought up from their shell; the tray finds its
    // data folder as the program does.
    fs::create_directories(shell.store);
    DaemonProcess daemon(sandbox_);
    ASSERT_TRUE(daemon.wait_until_listening());
    context_.data_dir = daemon::shell_data_dir();
    ASSERT_EQ(context_.data_dir, shell.store);
    use_dialogs(dialogs_);

    const auto inits = [&] {
      const auto all = posted();
      return std::count(all.begin(), all.end(), "setup:init");
    };
    const auto inits_before = inits();
    controller_->open_setup_window();
    ASSERT_TRUE(pump_until([&] { return inits() > inits_before; })) << ::testing::PrintToString(posted());
    eval("document.getElementById('start').click(); document.getElementById('skip').click();"
         "document.getElementById('toClients').click()");
    ASSERT_EQ(eval("document.getElementById('stepLabel').textContent"), "Step 4 of 5");
    const auto served_line = [&] { return eval("document.getElementById('entryStore').textContent"); };
    EXPECT_TRUE(pump_until([&] {
      return served_line() == "The entries serve the data folder " + shell.store.string() +
                                  ", which they name as TAVELQUORN_DIR: an AI client started without it would "
                                  "reach " + default_store.string() + ".";
    })) << served_line();
    const auto badge = [&](const std::string& client) {
      return eval("document.querySelector('[data-client=\"" + client + "\"] .badge').textContent");
    };
    for (const std::string client : {"cursor", "claude-code", "claude-desktop"}) {
      eval("document.querySelector('[data-client=\"" + client + "\"] button[data-action]').click()");
      ASSERT_TRUE(pump_until([&] { return badge(client) == "set up"; }))
          << client << ": " << eval("document.getElementById('rows').innerText");
    }
    // Once Claude Desktop's entry names the store, a client finds it there
    // too; the page still says which folder the entries serve.
    eval("window.ipc.postMessage('setup:init')");
    EXPECT_TRUE(pump_until([&] { return served_line() == "The entries serve the data folder " + shell.store.string() + "."; }))
        << served_line();
    screenshot(windows_->window(WindowKind::kSetup)->native_id(), "setup-store-" + shell.variable + ".png");
    windows_->close(WindowKind::kSetup);

    const std::vector<fs::path> configs = {home() / ".cursor" / "mcp.json",
                                           home() / ".claude" / "skills" / "tavelquorn" / ".mcp.json",
                                           claude / "claude_desktop_config.json"};
    for (const fs::path& config : configs) {
      SCOPED_TRACE(config.string());
      const ClientEntry entry = entry_in(config);
      ASSERT_EQ(entry.command, stdio);
      EXPECT_EQ(entry.env, std::vector<std::string>{"TAVELQUORN_DIR=" + shell.store.string()});
      // What the client passes its servers: the person's folders, nothing
      // of this system, of which the SDK passes on only its default ones.
      std::vector<std::string> client;
      for (const std::string& variable : sandbox_.env_list()) {
        if (!variable.starts_with("TAVELQUORN_")) client.push_back(variable);
      }
      client.push_back(tq::testing::sdk_default_environment(entry.env));
      const std::string note = "the keeper logs the lamp for " + config.filename().string() + " of " + shell.variable;
      {
        tq::testing::SdkClient sdk({entry.command}, client, *modules);
        if (!sdk.connected()) {
          sdk.finish();
          FAIL() << "the SDK client did not connect: " << sdk.err();
        }
        const auto remembered = sdk.step({{"op", "call"}, {"name", "remember"}, {"arguments", {{"text", note}}}});
        ASSERT_EQ(remembered.value("ok", false), true) << remembered.dump();
        EXPECT_TRUE(sdk.finish()) << sdk.err();
      }
      const tq::testing::ProgramRun recall =
          tq::testing::run_program((sandbox_.install_dir() / "tavelquorn_admin").string(),
                                   {"recall", "keeper", "logs", "the", "lamp", "-k", "20"}, 1 << 20, sandbox_.env_list());
      EXPECT_EQ(recall.exit_code, 0) << recall.out << recall.err;
      EXPECT_NE(recall.out.find(note), std::string::npos) << recall.out;
    }
    EXPECT_FALSE(fs::exists(default_store)) << "a daemon served the default store";
  }
}

// The web processes WebKit runs for this program's views: descendants of
// this process whose name is WebKitWebProcess (cut to the kernel's 15
// characters).
std::vector<pid_t> web_processes() {
  std::map<pid_t, pid_t> parent_of;
  std::map<pid_t, std::string> name_of;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string stat = tq::testing::file_text(entry.path() / "stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    const pid_t pid = std::stoi(name);
    name_of[pid] = stat.substr(open + 1, close - open - 1);
    parent_of[pid] = static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
  }
  std::vector<pid_t> found;
  for (const auto& [pid, comm] : name_of) {
    if (comm != "WebKitWebProces") continue;
    for (pid_t up = parent_of[pid]; up > 1; up = parent_of[up]) {
      if (up == ::getpid()) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// The Setup window's web process killed, as a renderer crash ends it: the
// page comes back in a new one, speaks for the tray again, and "Setup
// guide…" shows it live.
TEST_F(WindowTest, TheSetupPageComesBackAfterItsWebProcessDies) {
  controller_->open_setup_window();
  ASSERT_TRUE(pump_until([&] { return has_posted("setup:init"); })) << ::testing::PrintToString(posted());
  eval("document.getElementById('start').click()");
  ASSERT_EQ(eval("document.getElementById('stepLabel').textContent"), "Step 2 of 5");
  const auto count = [&](const std::string& text) {
    const auto all = posted();
    return std::count(all.begin(), all.end(), text);
  };
  const auto inits = [&] { return count("setup:init"); };
  for (int crash = 1; crash <= 2; ++crash) {
    SCOPED_TRACE("crash " + std::to_string(crash));
    const auto before = inits();
    const std::vector<pid_t> renderers = web_processes();
    ASSERT_FALSE(renderers.empty()) << "no web process to end";
    for (pid_t pid : renderers) ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The reloaded page asks for its state again, and answers scripts.
    ASSERT_TRUE(pump_until([&] { return inits() > before; }, std::chrono::seconds(60)))
        << ::testing::PrintToString(posted());
    EXPECT_EQ(eval("document.getElementById('stepLabel').textContent"), "Step 1 of 5");
    EXPECT_EQ(windows_->window(WindowKind::kSetup)->uri(), "about:blank");
  }
  screenshot(windows_->window(WindowKind::kSetup)->native_id(), "setup-after-crash.png");
  controller_->handle(MenuClicked{"open-settings"});
  const auto asked = count(R"({"op":"providers"})");
  eval("document.getElementById('start').click()");
  EXPECT_EQ(eval("document.getElementById('stepLabel').textContent"), "Step 2 of 5");
  EXPECT_TRUE(pump_until([&] { return count(R"({"op":"providers"})") > asked; })) << "the page speaks for the tray";
}

TEST_F(WindowTest, TheKeysAndAccountWindowsShowTheirAnswersAsText) {
  fs::create_directories(context_.account_dir);
  write_text(context_.account_dir / "user-keys.json",
             R"({"list_id":"l","saved":[{"name":"<b>GITHUB_TOKEN</b>","saved_at":5,"local_only":true}],)"
             R"("wanted":[{"name":"OPENAI_API_KEY","reason":"to write tests","asked_at":1,"asked_by":"claude-code"}],)"
             R"("allowed":[],"asks":[]})");
  controller_->handle(MenuClicked{"open-keys"});
  ASSERT_TRUE(windows_->is_open(WindowKind::kKeys));
  ASSERT_TRUE(pump_until([&] {
    return eval("(document.querySelector('#saved .name') || {}).textContent", WindowKind::kKeys) ==
           "<b>GITHUB_TOKEN</b>";
  })) << eval("document.body.innerText", WindowKind::kKeys);
  EXPECT_EQ(eval("document.querySelectorAll('b').length", WindowKind::kKeys), "0");
  EXPECT_NE(eval("document.body.innerText", WindowKind::kKeys).find("Asked for by claude-code, who says: to write tests"),
            std::string::npos);
  EXPECT_NE(eval("document.body.innerText", WindowKind::kKeys).find("Kept on this computer only."), std::string::npos);
  screenshot(windows_->window(WindowKind::kKeys)->native_id(), "keys-window.png");
  windows_->close(WindowKind::kKeys);
  controller_->handle(MenuClicked{"open-account"});
  ASSERT_TRUE(windows_->is_open(WindowKind::kAccount));
  // No account here: the page asks for the state and draws the sign-in form.
  ASSERT_TRUE(pump_until([&] {
    return eval("document.body.innerText", WindowKind::kAccount).find("Email me a sign-in code") != std::string::npos;
  })) << eval("document.body.innerText", WindowKind::kAccount);
  screenshot(windows_->window(WindowKind::kAccount)->native_id(), "account-window.png");
}

// Two real tray programs for one data folder: the newcomer asks the one
// holding tray.lock to quit, and it does. With `upgrade_in_place` the
// program file is replaced between the two starts, as an upgrade renames a
// new program over the running one.
void second_tray_replaces_the_first(DaemonSandbox& sandbox, bool upgrade_in_place,
                                    const std::function<bool(const std::function<bool()>&, std::chrono::milliseconds)>&
                                        pump_until) {
  // An installation with the tray alone, so neither tray's daemon check
  // starts anything.
  const fs::path install =
      sandbox.root() / (upgrade_in_place ? "tray-only-upgraded" : "tray-only") / "tavelquorn";
  fs::create_directories(install);
  const fs::path tray_program = install / "tavelquorn_tray";
  if (upgrade_in_place) {
    fs::copy_file(fs::path(TQ_BIN_DIR) / "tavelquorn_tray", tray_program);
  } else {
    fs::create_hard_link(fs::path(TQ_BIN_DIR) / "tavelquorn_tray", tray_program);
  }
  std::vector<std::string> env = sandbox.env_list();
  for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  const auto start = [&](const std::string& log) {
    platform::SpawnOptions tray;
    tray.program = tray_program;
    tray.env = env;
    tray.stdin_redirect = platform::StdioRedirect::null();
    tray.stdout_redirect = platform::StdioRedirect::null();
    tray.stderr_redirect = platform::StdioRedirect::to_file(install.parent_path() / log);
    auto started = platform::spawn_process(tray);
    EXPECT_TRUE(started.ok());
    return std::move(started).value();
  };
  const fs::path lock = sandbox.data_dir() / "tray.lock";
  const auto held = [&] {
    auto state = platform::file_lock_is_held(lock);
    return state.ok() && state.value();
  };
  platform::ChildProcess first = start("first.err");
  ASSERT_TRUE(pump_until(held, std::chrono::seconds(10)));
  if (upgrade_in_place) {
    const fs::path incoming = install / "tavelquorn_tray.new";
    fs::copy_file(fs::path(TQ_BIN_DIR) / "tavelquorn_tray", incoming);
    fs::rename(incoming, tray_program);
  }
  platform::ChildProcess second = start("second.err");
  auto ended = first.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(ended.ok() && ended.value()) << "the first tray did not go away: "
                                           << tq::testing::file_text(install.parent_path() / "second.err");
  EXPECT_EQ(ended.value()->describe(), "signal: 15 (SIGTERM)");
  EXPECT_TRUE(pump_until(held, std::chrono::seconds(10)));
  EXPECT_FALSE(second.try_wait().value()) << "the second tray ended too";
  EXPECT_NE(tq::testing::file_text(install.parent_path() / "second.err").find("[tavelquorn_tray] replacing the running tray"),
            std::string::npos)
      << tq::testing::file_text(install.parent_path() / "second.err");
  (void)second.terminate(std::chrono::seconds(5));
}

// Both cases in one test, one after the other: a starting tray ends every
// other tray of this user, so two of these run side by side would end each
// other's. After an upgrade in place the older tray's program file is gone
// ("... (deleted)" in /proc), yet it is still the tray to replace.
TEST_F(WindowTest, ASecondTrayProgramReplacesTheFirstAlsoAfterAnUpgradeInPlace) {
  for (const bool upgrade_in_place : {false, true}) {
    SCOPED_TRACE(upgrade_in_place ? "after an upgrade in place" : "the same program file");
    second_tray_replaces_the_first(sandbox_, upgrade_in_place,
                                   [&](auto done, auto limit) { return pump_until(done, limit); });
    if (HasFatalFailure()) return;
  }
}

TEST_F(WindowTest, TheMenuRestartsTheDaemonUnderANewPid) {
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  const auto holder = [&]() -> std::optional<uint32_t> {
    if (!store::is_store_locked(sandbox_.data_dir(), store::FileSystem::real())) return std::nullopt;
    return store::read_lock_holder_pid(sandbox_.data_dir(), store::FileSystem::real());
  };
  const std::optional<uint32_t> old_pid = holder();
  ASSERT_TRUE(old_pid);
  controller_->start();
  ASSERT_TRUE(windows_->icon());
  // The Setup guide comes first at a fresh start.
  windows_->close(WindowKind::kSetup);
  if (VirtualDisplay::get().tray_host_ && fs::exists("/usr/bin/xdotool")) {
    // A real click on the icon in the tray host opens the menu.
    pump_until([] { return false; }, std::chrono::milliseconds(1500));
    const auto click = tq::testing::run_program("/usr/bin/xdotool", {"mousemove", "16", "16", "click", "1"});
    EXPECT_TRUE(click.success) << click.err;
    pump_until([] { return false; }, std::chrono::milliseconds(1000));
    screenshot(0, "menu-screen.png");
    (void)tq::testing::run_program("/usr/bin/xdotool", {"key", "Escape"});
    pump_until([] { return false; }, std::chrono::milliseconds(300));
  }

  ASSERT_TRUE(windows_->icon()->activate("restart-tavelquorn"));
  ASSERT_TRUE(pump_until([&] { return restart_told().has_value(); }, std::chrono::seconds(90)))
      << (dialogs_.shown.empty() ? std::string("no dialog") : dialogs_.shown.back().title + ": " + dialogs_.shown.back().text);
  EXPECT_TRUE(restart_told()->text.ends_with(" A fresh daemon is now running.")) << restart_told()->text;
  const std::optional<uint32_t> new_pid = holder();
  ASSERT_TRUE(new_pid);
  EXPECT_NE(*new_pid, *old_pid);
  auto handle = platform::ProcessHandle::open(static_cast<pid_t>(*new_pid));
  if (handle.ok()) (void)handle.value().send_signal(SIGTERM);
}

// A start that failed on a full disk, then the space freed and "Restart
// TavelQuorn" chosen: the Setup page open all along and the menu say what
// the fresh daemon is, without reopening anything; connecting a client
// from the page counts at once in the menu.
TEST_F(WindowTest, TheSetupWindowAndTheMenuFollowTheDaemonPastARestart) {
  // As the daemon records its failed open on a full disk.
  ASSERT_TRUE(daemon::record_start_failure(sandbox_.data_dir(),
                                           "failed to write the store header: No space left on device (os error 28)")
                  .ok());
  controller_->start();
  ASSERT_TRUE(windows_->icon());
  EXPECT_EQ(menu_->shown.front().label, "TavelQuorn: Couldn't start: the disk is full");
  controller_->open_setup_window();
  const auto daemon_line = [&] { return eval("document.getElementById('daemon').textContent"); };
  ASSERT_TRUE(pump_until([&] { return daemon_line().starts_with("Needs attention: The disk that holds"); }))
      << daemon_line();

  ASSERT_TRUE(windows_->icon()->activate("restart-tavelquorn"));
  ASSERT_TRUE(pump_until([&] { return restart_told().has_value(); }, std::chrono::seconds(90)))
      << (dialogs_.shown.empty() ? std::string("no dialog") : dialogs_.shown.back().title + ": " + dialogs_.shown.back().text);
  EXPECT_TRUE(restart_told()->text.ends_with(" A fresh daemon is now running.")) << restart_told()->text;
  EXPECT_EQ(menu_->shown.front().label, "TavelQuorn: Running") << "the menu follows the restart at once";
  EXPECT_TRUE(pump_until([&] { return daemon_line() == "Reachable"; })) << daemon_line();
  screenshot(windows_->window(WindowKind::kSetup)->native_id(), "setup-after-restart.png");

  const std::string before = menu_->line_starting("Clients: ");
  ASSERT_TRUE(before.starts_with("Clients: 0 ready")) << before;
  eval("document.getElementById('start').click(); document.getElementById('skip').click();"
       "document.getElementById('toClients').click()");
  eval("document.querySelector('[data-client=cursor] button[data-action]').click()");
  ASSERT_TRUE(pump_until([&] { return menu_->line_starting("Clients: ").starts_with("Clients: 1 ready"); }))
      << menu_->line_starting("Clients: ");
  const auto holder = store::read_lock_holder_pid(sandbox_.data_dir(), store::FileSystem::real());
  if (holder) {
    auto handle = platform::ProcessHandle::open(static_cast<pid_t>(*holder));
    if (handle.ok()) (void)handle.value().send_signal(SIGTERM);
  }
}

std::string window_titles();

// The text of the message box on the screen with this title, if one is.
std::optional<std::string> open_box_text(const std::string& title) {
  std::optional<std::string> text;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next) {
    if (!GTK_IS_MESSAGE_DIALOG(it->data) || !gtk_widget_get_visible(GTK_WIDGET(it->data))) continue;
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(it->data)), title.c_str()) != 0) continue;
    gchar* secondary = nullptr;
    g_object_get(it->data, "secondary-text", &secondary, nullptr);
    text = secondary ? secondary : "";
    g_free(secondary);
  }
  g_list_free(toplevels);
  return text;
}

// Presses Escape in the window with exactly this title, as a person
// closing a box does, once `after` has passed unless cancelled first: a box
// that held the loop is closed in the end, so its test fails instead of
// hanging.
class LateEscape {
 public:
  LateEscape(std::string title, std::chrono::seconds after)
      : thread_([this, title = std::move(title), after] {
          std::unique_lock lock(mutex_);
          if (cancelled_.wait_for(lock, after, [this] { return cancel_; })) return;
          lock.unlock();
          (void)tq::testing::run_program("/usr/bin/xdotool", {"search", "--name", "^" + title + "$", "windowfocus",
                                                              "--sync", "key", "Escape"});
        }) {}
  ~LateEscape() {
    {
      std::lock_guard lock(mutex_);
      cancel_ = true;
    }
    cancelled_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cancelled_;
  bool cancel_ = false;
  std::thread thread_;
};

// The desktop's own boxes, as the tray program shows them: the box that
// tells of a restart stays open while nobody answers it, and meanwhile
// the Setup window and the menu say what the fresh daemon is; a person's
// Escape then closes it. The start-up's warning that the daemon did not
// start, left open too, goes once the fresh daemon serves.
TEST_F(WindowTest, ABoxLeftOpenAcrossARestartHoldsNeitherTheSetupWindowNorTheMenu) {
  if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "no xdotool here to close the box as a person does";
  tray_windows::DesktopDialogs boxes;
  use_dialogs(boxes);
  // The first-run offer was made before; only the restart's box shows.
  write_text(sandbox_.data_dir() / "first_run_folder_prompt_shown", "1\n");
  ASSERT_TRUE(daemon::record_start_failure(sandbox_.data_dir(),
                                           "failed to write the store header: No space left on device (os error 28)")
                  .ok());
  controller_->start();
  ASSERT_TRUE(windows_->icon());
  controller_->open_setup_window();
  const auto daemon_line = [&] { return eval("document.getElementById('daemon').textContent"); };
  ASSERT_TRUE(pump_until([&] { return daemon_line().starts_with("Needs attention: The disk that holds"); }))
      << daemon_line();
  // As the start-up check tells the failure.
  ASSERT_TRUE(sender_->post(ShowMessage{DialogLevel::kWarning, kStartFailedTitle,
                                        start_failure_text("No space left on device (os error 28)", sandbox_.data_dir())}));
  const auto failure_box = [] { return open_box_text(kStartFailedTitle); };
  ASSERT_TRUE(pump_until([&] { return failure_box().has_value(); })) << window_titles();

  const LateEscape closer("TavelQuorn", std::chrono::seconds(60));
  ASSERT_TRUE(windows_->icon()->activate("restart-tavelquorn"));
  const auto restart_box = [] { return open_box_text("TavelQuorn"); };
  ASSERT_TRUE(pump_until([&] { return restart_box() || daemon_line() == "Reachable"; }, std::chrono::seconds(90)));
  ASSERT_TRUE(restart_box()) << "the restart's box was closed before the Setup window caught up";
  EXPECT_TRUE(restart_box()->ends_with(" A fresh daemon is now running.")) << *restart_box();
  EXPECT_TRUE(pump_until([&] { return daemon_line() == "Reachable"; }, std::chrono::seconds(30))) << daemon_line();
  EXPECT_TRUE(restart_box()) << "the Setup window said what the daemon is only once the box was closed";
  EXPECT_EQ(menu_->shown.front().label, "TavelQuorn: Running");
  EXPECT_FALSE(failure_box()) << "the box still says the daemon couldn't start: " << *failure_box();
  screenshot(0, "box-open-setup-follows.png");

  const auto closed = tq::testing::run_program(
      "/usr/bin/xdotool", {"search", "--name", "^TavelQuorn$", "windowfocus", "--sync", "key", "Escape"});
  EXPECT_TRUE(closed.success) << closed.err;
  EXPECT_TRUE(pump_until([&] { return !restart_box(); }, std::chrono::seconds(10))) << "Escape left the box open";
  const auto holder = store::read_lock_holder_pid(sandbox_.data_dir(), store::FileSystem::real());
  if (holder) {
    auto handle = platform::ProcessHandle::open(static_cast<pid_t>(*holder));
    if (handle.ok()) (void)handle.value().send_signal(SIGTERM);
  }
}

// Whether a window with exactly this title is on the screen.
bool window_titled(const std::string& title) {
  const auto found = tq::testing::run_program("/usr/bin/xdotool", {"search", "--name", "^" + title + "$"});
  return found.success && !found.out.empty();
}
// The titles of the screen's windows, for a failure's message.
std::string window_titles() {
  return tq::testing::run_program("/usr/bin/xdotool", {"search", "--name", ".", "getwindowname", "%@"}).out;
}

// The tray program itself, started as the desktop starts it, from an
// installation folder with the daemon beside it, on a fresh data folder:
// its "TavelQuorn is ready" waits until a daemon serves the store, and a
// daemon that cannot start for want of a model is told as a start that
// failed, never as ready. The invitation to add a folder comes only from a
// tray whose daemon serves, after its ready box: never before the failure,
// nor in its place.
TEST_F(WindowTest, TheTrayProgramSaysReadyOnlyOnceTheDaemonServes) {
  if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "no xdotool here to find the tray's dialogs";
  const fs::path tray_program = sandbox_.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_tray");
  // Each run on a data folder of its own: the first start records that
  // its first-run notice was given.
  const fs::path first_folder = sandbox_.root() / "data-no-model";
  const fs::path second_folder = sandbox_.root() / "data-with-model";
  const auto start_tray = [&](bool with_model) {
    std::vector<std::string> env;
    for (const std::string& entry : sandbox_.env_list()) {
      if (!with_model && entry.starts_with("TAVELQUORN_MODEL_PATH=")) continue;
      if (entry.starts_with("TAVELQUORN_DIR=")) continue;
      env.push_back(entry);
    }
    env.push_back("TAVELQUORN_DIR=" + (with_model ? second_folder : first_folder).string());
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    platform::SpawnOptions tray;
    tray.program = tray_program;
    tray.env = env;
    tray.stdin_redirect = platform::StdioRedirect::null();
    tray.stdout_redirect = platform::StdioRedirect::null();
    tray.stderr_redirect = platform::StdioRedirect::to_file(sandbox_.root() / (with_model ? "tray.err" : "tray-no-model.err"));
    auto started = platform::spawn_process(tray);
    EXPECT_TRUE(started.ok());
    return std::move(started).value();
  };
  const auto log = [&](const char* name) { return tq::testing::file_text(sandbox_.root() / name); };
  const std::string invitation = "Add a folder for TavelQuorn to remember\\?";
  // Waits for the window titled `wanted`, answering the first-run question
  // on the way as a person would (Escape: not now), and noting whether a
  // window titled `never` showed meanwhile, and whether the question did.
  bool invited = false;
  const auto wait_for = [&](const std::string& wanted, const std::string& never, bool& never_seen) {
    return pump_until([&] {
      if (window_titled(never)) never_seen = true;
      if (window_titled(invitation)) {
        invited = true;
        (void)tq::testing::run_program("/usr/bin/xdotool", {"search", "--name", "^Add a folder for TavelQuorn",
                                                            "windowfocus", "--sync", "key", "Escape"});
      }
      return window_titled(wanted);
    }, std::chrono::seconds(90));
  };

  {
    SCOPED_TRACE("no model");
    platform::ChildProcess tray = start_tray(false);
    bool said_ready = false;
    EXPECT_TRUE(wait_for("TavelQuorn couldn't start", "TavelQuorn is ready", said_ready))
        << log("tray-no-model.err") << "\nwindows:\n" << window_titles();
    EXPECT_FALSE(said_ready || window_titled("TavelQuorn is ready"));
    EXPECT_FALSE(invited || window_titled(invitation)) << "a folder was asked for while the daemon had failed";
    EXPECT_FALSE(store::is_store_locked(first_folder, store::FileSystem::real()));
    screenshot(0, "tray-no-model.png");
    (void)tray.terminate(std::chrono::seconds(5));
    ASSERT_TRUE(pump_until([&] { return !window_titled("TavelQuorn couldn't start"); }, std::chrono::seconds(10)));
  }
  {
    SCOPED_TRACE("with a model");
    platform::ChildProcess tray = start_tray(true);
    bool failed = false;
    invited = false;
    ASSERT_TRUE(wait_for("TavelQuorn is ready", "TavelQuorn couldn't start", failed))
        << log("tray.err") << "\nwindows:\n" << window_titles();
    EXPECT_TRUE(store::is_store_locked(second_folder, store::FileSystem::real()))
        << "ready was said before a daemon held the store";
    EXPECT_FALSE(failed);
    EXPECT_FALSE(invited) << "the folder question came before the ready box";
    // Once the ready box is closed, the question comes.
    (void)tq::testing::run_program("/usr/bin/xdotool", {"search", "--name", "^TavelQuorn is ready$", "windowfocus",
                                                        "--sync", "key", "Escape"});
    EXPECT_TRUE(pump_until([&] { return window_titled(invitation); }, std::chrono::seconds(30)))
        << "windows:\n" << window_titles() << "\nthe tray's log:\n" << log("tray.err");
    (void)tray.terminate(std::chrono::seconds(5));
  }
}

// The tray host here speaks only the older tray protocol, so the icon shows
// as a GTK status icon, which looks its image folder up in the icon theme's
// search path on its first update. A long search path puts that list in a
// block of a size seldom asked for, the last one carved from the
// allocator's fresh memory: a scan that reads past the list's end (as the
// indicator's own does when the folder is not on the path yet) runs on
// through zeroes under AddressSanitizer until it leaves the mapped memory.
TEST(TrayIconTest, ShowsAsAStatusIconWhateverTheIconThemeSearchPath) {
  VirtualDisplay& display = VirtualDisplay::get();
  if (!display.failure().empty()) GTEST_SKIP() << display.failure();
  if (!display.tray_host_) GTEST_SKIP() << "no tray host here (/usr/bin/trayer is missing)";
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** original = nullptr;
  gint original_count = 0;
  gtk_icon_theme_get_search_path(theme, &original, &original_count);
  for (int i = 0; i < 300; ++i) {
    gtk_icon_theme_append_search_path(theme, ("/nonexistent/tq-icons-" + std::to_string(i)).c_str());
  }
  const auto status_icons = [] {
    int count = 0;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it; it = it->next) count += g_strcmp0(G_OBJECT_TYPE_NAME(it->data), "GtkTrayIcon") == 0;
    g_list_free(toplevels);
    return count;
  };
  const int before = status_icons();
  tq::testing::TempDir folder("tq-tray-icon");
  desktop::IconImage image{16, 16, std::vector<uint8_t>(16 * 16 * 4, 0xff)};
  auto icon = desktop::TrayIcon::create("tq-status-icon-test", image, folder.path() / "icon", [](const std::string&) {});
  ASSERT_TRUE(icon.ok()) << icon.error();
  desktop::MenuEntry quit;
  quit.label = "Quit";
  quit.id = "quit";
  icon.value()->set_menu({quit});
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (status_icons() == before && Clock::now() < deadline) {
    display.loop_->run_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(status_icons(), before) << "the icon never fell back to a status icon";
  icon.value().reset();
  display.loop_->run_pending();
  gtk_icon_theme_set_search_path(theme, const_cast<const gchar**>(original), original_count);
  g_strfreev(original);
}

// A worker that outlives the tray's window test posts its last event and
// then drops the last hold on the sender; the loop runs the event after.
TEST(LoopSenderTest, AnEventPostedByTheSendersLastHolderRunsAfterItLetGo) {
  VirtualDisplay& display = VirtualDisplay::get();
  if (!display.failure().empty()) GTEST_SKIP() << display.failure();
  auto sender = std::make_shared<tray_windows::LoopSender>(display.loop_->poster());
  std::thread worker([held = std::move(sender)]() mutable {
    EXPECT_TRUE(held->post(MenuRefresh{}));
    held.reset();
  });
  worker.join();
  display.loop_->run_pending();
}

}  // namespace
}  // namespace tq::tray::testing
