// The README's daemon command as a newcomer runs it: scripts/run sets up,
// builds what running needs (the programs alone, so a broken test or
// benchmark cannot stop it), lends the daemon the demo embedder when no
// model is configured, and runs the daemon in the foreground until Ctrl+C.
// The build it is pointed at is this test's own, already built, so the
// build step has nothing to do. Once the programs are installed, it runs the
// installed ones.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/file_contents.h"
#include "common/run_program.h"
#include "common/script_settings.h"
#include "daemon_process.h"
#include "platform/child_process.h"
#include "store/store_lock.h"

namespace tq::client_config::testing {
namespace {

namespace fs = std::filesystem;
using daemon::testing::DaemonSandbox;
using nlohmann::json;

class RunCommand : public ::testing::Test {
 protected:
  RunCommand() {
    // No model configured: the command must find the demo embedder itself.
    sandbox_.env().erase("TAVELQUORN_MODEL_PATH");
    sandbox_.env()["TQ_BUILD_DIR"] = fs::path(TQ_BIN_DIR).parent_path().string();
    // Setup's own settings (a CI run's throwaway cache, the kept llama.cpp
    // build) and the tools it calls, as the person's shell would pass them.
    if (const char* path = std::getenv("PATH")) sandbox_.env()["PATH"] = path;
    for (const auto& [name, value] : tq::testing::script_settings())
      if (name != "TQ_BUILD_DIR") sandbox_.env()[name] = value;
  }

  // scripts/run, until the daemon it runs listens.
  void start_run() {
    platform::SpawnOptions options;
    options.program = "/bin/bash";
    options.args = {std::string(TQ_SOURCE_DIR) + "/scripts/run"};
    options.env = sandbox_.env_list();
    options.stdin_redirect = platform::StdioRedirect::null();
    options.stdout_redirect = platform::StdioRedirect::to_file(sandbox_.root() / "run.stdout");
    options.stderr_redirect = platform::StdioRedirect::to_file(said_);
    auto spawned = platform::spawn_process(options);
    ASSERT_TRUE(spawned.ok()) << spawned.error().message;
    run_.emplace(std::move(spawned).value());

    // Setup may have work to check; the deadline is generous, the wait ends
    // at the daemon's own word.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    bool listening = false;
    while (!listening && std::chrono::steady_clock::now() < deadline) {
      listening = said().find("listening on ") != std::string::npos;
      if (listening) break;
      auto ended = run_->try_wait();
      ASSERT_TRUE(ended.ok() && !ended.value()) << "scripts/run ended before the daemon listened:\n" << said();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(listening) << said();
  }

  // Ctrl+C reaches the daemon itself: the script hands its process over.
  void interrupt() {
    ASSERT_TRUE(run_->send_signal(SIGINT).ok());
    auto ended = run_->wait_for(std::chrono::minutes(2));
    ASSERT_TRUE(ended.ok() && ended.value()) << "the daemon did not stop on Ctrl+C";
    EXPECT_TRUE(ended.value()->success()) << ended.value()->describe() << "\n" << said();
  }

  std::string said() const { return tq::testing::file_text(said_); }

  DaemonSandbox sandbox_;
  fs::path said_ = sandbox_.root() / "run.stderr";
  std::optional<platform::ChildProcess> run_;
};

TEST_F(RunCommand, ServesAClientOnTheDemoModelUntilInterrupted) {
  ASSERT_NO_FATAL_FAILURE(start_run());
  EXPECT_NE(said().find("using the demo model"), std::string::npos) << said();

  const json remembered =
      daemon::testing::call_tool(sandbox_, "remember", {{"text", "the ferry leaves the harbour at dawn"}});
  ASSERT_FALSE(remembered.is_null());
  const json recalled = daemon::testing::call_tool(sandbox_, "recall", {{"query", "ferry harbour"}});
  EXPECT_NE(recalled.dump().find("the ferry leaves the harbour at dawn"), std::string::npos) << recalled.dump();

  ASSERT_NO_FATAL_FAILURE(interrupt());
  EXPECT_FALSE(store::is_store_locked(sandbox_.data_dir(), store::FileSystem::real()));
}

// Installed first, then run: the daemon scripts/run runs is the installed
// one, so the installed tools are its own.
TEST_F(RunCommand, OnceInstalledItRunsTheInstalledPrograms) {
  const tq::testing::ProgramRun install = tq::testing::run_program(
      "/bin/bash", {std::string(TQ_SOURCE_DIR) + "/scripts/install", "--built", std::string(TQ_BIN_DIR)}, 1 << 20,
      sandbox_.env_list());
  ASSERT_EQ(install.exit_code, 0) << install.err;
  const fs::path installed = sandbox_.root() / "home/.local/lib/tavelquorn";

  ASSERT_NO_FATAL_FAILURE(start_run());
  EXPECT_NE(said().find("[run] the programs are installed in " + installed.string()), std::string::npos) << said();
  EXPECT_NE(said().find("using the demo model that " + (installed / "model.gguf").string() + " links to"),
            std::string::npos)
      << said();
  const auto pid = store::read_lock_holder_pid(sandbox_.data_dir(), store::FileSystem::real());
  ASSERT_TRUE(pid);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe"), installed / "tavelquorn_daemon");
  const tq::testing::ProgramRun mint = tq::testing::run_program(
      (installed / "tavelquorn_admin").string(), {"setup", "tokens", "--mint", "ci"}, 1 << 20, sandbox_.env_list());
  EXPECT_EQ(mint.exit_code, 0) << mint.out << mint.err;
  EXPECT_NE(mint.out.find("Token for \"ci\""), std::string::npos) << mint.out;

  ASSERT_NO_FATAL_FAILURE(interrupt());
}

}  // namespace
}  // namespace tq::client_config::testing
