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
#include <functional>
#include <map>
#include <sstream>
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
#include "platform/process_list.h"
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

// Why the tray cannot run under a virtual X server here, or none.
std::optional<std::string> no_virtual_display() {
  for (const char* tool : {"/usr/bin/xvfb-run", "/usr/bin/dbus-run-session", "/usr/bin/Xvfb"}) {
    if (!fs::exists(tool)) return std::string("no ") + tool + " here to run the tray under";
  }
  return std::nullopt;
}

// `program` under a virtual X server and a session bus of its own, as a
// desktop session starts it; its standard error into `log`.
platform::ChildProcess start_on_a_virtual_display(const fs::path& program, std::vector<std::string> env,
                                                  const fs::path& log) {
  platform::SpawnOptions shown;
  shown.program = "/usr/bin/xvfb-run";
  shown.args = {"-a", "dbus-run-session", "--", program.string()};
  env.push_back("NO_AT_BRIDGE=1");
  shown.env = std::move(env);
  shown.stdin_redirect = platform::StdioRedirect::null();
  shown.stdout_redirect = platform::StdioRedirect::null();
  shown.stderr_redirect = platform::StdioRedirect::to_file(log);
  auto started = platform::spawn_process(shown);
  EXPECT_TRUE(started.ok()) << started.error().message;
  return std::move(started).value();
}

// Every process below `root` now, `root` included, each behind a handle.
std::vector<platform::ProcessHandle> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const pid_t pid : platform::running_process_ids()) {
    const std::string stat = tq::testing::file_text("/proc/" + std::to_string(pid) + "/stat");
    // The parent's pid is the second field after the parenthesised name.
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string state;
    pid_t parent = 0;
    if (fields >> state >> parent) children[parent].push_back(pid);
  }
  std::vector<platform::ProcessHandle> tree;
  std::vector<pid_t> pending = {root};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    if (auto handle = platform::ProcessHandle::open(pid); handle.ok()) tree.push_back(std::move(handle).value());
    for (const pid_t child : children[pid]) pending.push_back(child);
  }
  return tree;
}

// Ends what a virtual display session started (the X server, the bus, the
// tray and its web processes) and waits until all of it has gone.
void end_session(const std::vector<platform::ProcessHandle>& tree) {
  for (const platform::ProcessHandle& process : tree) (void)process.send_signal(SIGTERM);
  const auto all_gone = [&] {
    for (const platform::ProcessHandle& process : tree)
      if (process.running()) return false;
    return true;
  };
  if (eventually(all_gone, std::chrono::seconds(10))) return;
  for (const platform::ProcessHandle& process : tree) (void)process.send_signal(SIGKILL);
  EXPECT_TRUE(eventually(all_gone, std::chrono::seconds(10)));
}

// Whether a tray running from `folder` has started its background threads,
// which it does only after it holds its lock and has asked every other tray
// of this user to end.
bool tray_settled_from(const fs::path& folder) {
  for (const pid_t pid : platform::running_process_ids()) {
    auto handle = platform::ProcessHandle::open(pid);
    if (!handle.ok()) continue;
    auto name = handle.value().program_name_in(folder);
    if (!name.ok() || name.value() != "tavelquorn_tray") continue;
    std::error_code ec;
    for (const fs::directory_entry& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      if (tq::testing::file_text(task.path() / "comm").starts_with("tray-update")) return true;
    }
  }
  return false;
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
  if (const auto missing = no_virtual_display()) GTEST_SKIP() << *missing;
  DaemonSandbox sandbox;
  // The tray alone, so its daemon check starts nothing.
  const fs::path program = sandbox.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_tray");
  const std::vector<std::string> env = sandbox.env_list();
  platform::ChildProcess running = start_on_a_virtual_display(program, env, sandbox.root() / "shown.err");
  const auto held = [&] {
    auto state = platform::file_lock_is_held(sandbox.data_dir() / "tray.lock");
    return state.ok() && state.value();
  };
  ASSERT_TRUE(eventually(held, std::chrono::seconds(60))) << tq::testing::file_text(sandbox.root() / "shown.err");
  ASSERT_TRUE(eventually([&] { return tray_settled_from(sandbox.install_dir()); }, std::chrono::seconds(60)))
      << tq::testing::file_text(sandbox.root() / "shown.err");

  const tq::testing::ProgramRun headless = tq::testing::run_program(program.string(), {}, 1 << 20, env);
  EXPECT_EQ(headless.exit_code, 1) << headless.err;
  EXPECT_NE(headless.err.find("[tavelquorn_tray] couldn't start: the tray icon cannot be shown ("), std::string::npos)
      << headless.err;
  EXPECT_EQ(headless.err.find("replacing the running tray"), std::string::npos) << headless.err;
  EXPECT_FALSE(running.try_wait().value()) << "the running tray was ended";
  EXPECT_TRUE(held());
  end_session(process_tree(running.pid()));
  (void)running.wait();
}

TEST(InstalledTray, AnUninstallAfterAReinstallStopsTheTrayAndEveryDaemonOfTheReplacedProgramsAndNamesTheirStores) {
  if (const auto missing = no_virtual_display()) GTEST_SKIP() << *missing;
  DaemonSandbox sandbox;
  // A shell that names no store, and the SDK's client.
  sandbox.env().erase("TAVELQUORN_DIR");
  const auto modules = tq::testing::mcp_sdk_modules();
  ASSERT_TRUE(modules) << tq::testing::kSdkMissing;
  const fs::path home = sandbox.home();
  const fs::path data = sandbox.default_data_dir();
  const fs::path installed = sandbox.installed_dir();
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
  platform::ChildProcess tray_run = start_on_a_virtual_display(home / ".local/bin/tavelquorn_tray",
                                                                sandbox.env_list(), sandbox.root() / "tray.err");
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
  const std::vector<platform::ProcessHandle> session = process_tree(tray_run.pid());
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
  end_session(session);
  (void)tray_run.wait();
}

}  // namespace
}  // namespace tq::tray::testing
