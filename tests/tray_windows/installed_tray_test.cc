// The installed tray beside the installed daemons, each step from the
// state the one before left: a daemon an AI client started for another
// store and the tray (under a virtual X server and a session bus of its
// own, with the daemon of its store it brings up), then `scripts/install`
// again, which renames new copies over the running programs, then the
// uninstaller from a shell that names no store. Every daemon and the tray,
// though they run programs the install replaced, are stopped before
// anything is removed, and the store each served is named. Skipped, with
// the reason, where no X server can start.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/file_contents.h"
#include "common/mcp_sdk_client.h"
#include "common/run_program.h"
#include "common/script_settings.h"
#include "daemon_process.h"
#include "platform/child_process.h"
#include "platform/file_lock.h"
#include "platform/identity.h"
#include "platform/process_handle.h"
#include "store/store_lock.h"

namespace tq::tray::testing {
namespace {

namespace fs = std::filesystem;
using daemon::testing::DaemonSandbox;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The pid the store's lock note names while the lock is held.
std::optional<pid_t> holder_of(const fs::path& store) {
  if (!store::is_store_locked(store, store::FileSystem::real())) return std::nullopt;
  const auto pid = store::read_lock_holder_pid(store, store::FileSystem::real());
  if (!pid) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// A tray started where no display can be opened (a shell without DISPLAY)
// fails with the reason and ends no running tray: the one under the
// virtual X server keeps its icon and the data folder's lock.
TEST(InstalledTray, ATrayThatCannotShowItsIconFailsAndLeavesTheRunningOne) {
  for (const char* tool : {"/usr/bin/xvfb-run", "/usr/bin/dbus-run-session", "/usr/bin/Xvfb"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << "no " << tool << " here to run the tray under";
  }
  DaemonSandbox sandbox;
  // The tray alone, so its daemon check starts nothing.
  const fs::path program = sandbox.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_tray");
  std::vector<std::string> env = sandbox.env_list();
  env.push_back("NO_AT_BRIDGE=1");
  platform::SpawnOptions shown;
  shown.program = "/usr/bin/xvfb-run";
  shown.args = {"-a", "dbus-run-session", "--", program.string()};
  shown.env = env;
  shown.stdin_redirect = platform::StdioRedirect::null();
  shown.stdout_redirect = platform::StdioRedirect::null();
  shown.stderr_redirect = platform::StdioRedirect::to_file(sandbox.root() / "shown.err");
  auto started = platform::spawn_process(shown);
  ASSERT_TRUE(started.ok()) << started.error().message;
  platform::ChildProcess running = std::move(started).value();
  const auto held = [&] {
    auto state = platform::file_lock_is_held(sandbox.data_dir() / "tray.lock");
    return state.ok() && state.value();
  };
  ASSERT_TRUE(eventually(held, std::chrono::seconds(60))) << tq::testing::file_text(sandbox.root() / "shown.err");

  const tq::testing::ProgramRun headless = tq::testing::run_program(program.string(), {}, 1 << 20, env);
  EXPECT_EQ(headless.exit_code, 1) << headless.err;
  EXPECT_NE(headless.err.find("[tavelquorn_tray] couldn't start: the tray icon cannot be shown ("), std::string::npos)
      << headless.err;
  EXPECT_EQ(headless.err.find("replacing the running tray"), std::string::npos) << headless.err;
  EXPECT_FALSE(running.try_wait().value()) << "the running tray was ended";
  EXPECT_TRUE(held());
  (void)running.terminate(std::chrono::seconds(10));
}

TEST(InstalledTray, AnUninstallAfterAReinstallStopsTheTrayAndEveryDaemonOfTheReplacedProgramsAndNamesTheirStores) {
  for (const char* tool : {"/usr/bin/xvfb-run", "/usr/bin/dbus-run-session", "/usr/bin/Xvfb"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << "no " << tool << " here to run the tray under";
  }
  const auto modules = tq::testing::mcp_sdk_modules();
  ASSERT_TRUE(modules) << tq::testing::kSdkMissing;
  DaemonSandbox sandbox;
  sandbox.env().erase("TAVELQUORN_DIR");
  const fs::path home = sandbox.root() / "home";
  const fs::path data = sandbox.root() / "xdg-data" / "TavelQuorn" / "data";
  const fs::path installed = home / ".local/lib/tavelquorn";
  const tq::testing::ProgramRun install = tq::testing::install_this_build(sandbox.env_list());
  ASSERT_TRUE(install.success) << install.err;
  // From here on the daemons run with the model the install linked.
  sandbox.env().erase("TAVELQUORN_MODEL_PATH");

  // An AI client's entry for another store leaves its daemon running.
  const fs::path other = sandbox.root() / "other-store";
  fs::create_directories(other);
  {
    std::vector<std::string> env = sandbox.env_list();
    env.push_back("TAVELQUORN_DIR=" + other.string());
    tq::testing::SdkClient client({(installed / "tavelquorn_stdio").string()}, env, *modules);
    ASSERT_TRUE(client.connected()) << client.err();
    const json remembered = client.step(
        {{"op", "call"}, {"name", "remember"}, {"arguments", {{"text", "the ferry leaves the harbour at dawn"}}}});
    EXPECT_EQ(remembered.value("ok", false), true) << remembered.dump();
    EXPECT_TRUE(client.finish()) << client.err();
  }
  const std::optional<pid_t> other_daemon = holder_of(other);
  ASSERT_TRUE(other_daemon);

  // The tray of the default store, which brings that store's daemon up.
  platform::SpawnOptions tray;
  tray.program = "/usr/bin/xvfb-run";
  tray.args = {"-a", "dbus-run-session", "--", (home / ".local/bin/tavelquorn_tray").string()};
  tray.env = sandbox.env_list();
  tray.env->push_back("NO_AT_BRIDGE=1");
  tray.stdin_redirect = platform::StdioRedirect::null();
  tray.stdout_redirect = platform::StdioRedirect::null();
  tray.stderr_redirect = platform::StdioRedirect::to_file(sandbox.root() / "tray.err");
  auto started = platform::spawn_process(tray);
  ASSERT_TRUE(started.ok()) << started.error().message;
  platform::ChildProcess tray_run = std::move(started).value();
  const auto tray_holds_lock = [&] {
    auto held = platform::file_lock_is_held(data / "tray.lock");
    return held.ok() && held.value();
  };
  ASSERT_TRUE(eventually(tray_holds_lock, std::chrono::seconds(60)))
      << tq::testing::file_text(sandbox.root() / "tray.err");
  ASSERT_TRUE(eventually([&] { return holder_of(data).has_value(); }, std::chrono::seconds(90)))
      << tq::testing::file_text(sandbox.root() / "tray.err");
  const pid_t tray_daemon = *holder_of(data);

  // The install again: new copies renamed over the running programs.
  const tq::testing::ProgramRun reinstall = tq::testing::install_this_build(sandbox.env_list());
  ASSERT_TRUE(reinstall.success) << reinstall.err;
  for (const pid_t pid : {*other_daemon, tray_daemon}) {
    const auto exe = platform::process_exe_path(pid);
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->string(), (fs::canonical(installed) / "tavelquorn_daemon").string() + " (deleted)");
  }

  // From a shell that names no store.
  const tq::testing::ProgramRun uninstall =
      tq::testing::run_program((home / ".local/bin/tavelquorn_uninstall").string(), {}, 1 << 20, sandbox.env_list());
  EXPECT_EQ(uninstall.exit_code, 0) << uninstall.out << uninstall.err;
  EXPECT_NE(uninstall.out.find("Stopping the TavelQuorn tray...\n  ended the tray tavelquorn_tray (pid "),
            std::string::npos)
      << uninstall.out;
  EXPECT_NE(uninstall.out.find("  a daemon serves " + other.string() + " too; stopping it.\n"), std::string::npos)
      << uninstall.out;
  EXPECT_NE(uninstall.out.find("\nDone. "), std::string::npos) << uninstall.out;
  EXPECT_NE(uninstall.out.find("Data directory: " + other.string() + "\n"), std::string::npos) << uninstall.out;
  EXPECT_NE(uninstall.out.find("Data directory: " + data.string() + "\n"), std::string::npos) << uninstall.out;
  EXPECT_FALSE(fs::exists(installed));
  // Nothing runs from the programs any more.
  for (const pid_t pid : {*other_daemon, tray_daemon}) {
    auto handle = platform::ProcessHandle::open(pid);
    EXPECT_FALSE(handle.ok() && handle.value().running()) << "pid " << pid << " still runs";
  }
  EXPECT_FALSE(tray_holds_lock());
  auto tray_ended = tray_run.wait_for(std::chrono::seconds(30));
  EXPECT_TRUE(tray_ended.ok() && tray_ended.value()) << "the tray's X server session is still up";
  if (!tray_ended.ok() || !tray_ended.value()) (void)tray_run.terminate(std::chrono::seconds(5));
}

}  // namespace
}  // namespace tq::tray::testing
