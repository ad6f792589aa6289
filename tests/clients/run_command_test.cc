// The README's daemon command as a newcomer runs it: scripts/run sets up,
// builds what running needs (the programs alone, so a broken test or
// benchmark cannot stop it), lends the daemon the demo embedder when no
// model is configured, and runs the daemon in the foreground until Ctrl+C.
// The build it is pointed at is this test's own, already built, so the
// build step has nothing to do.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/file_contents.h"
#include "daemon_process.h"
#include "platform/child_process.h"
#include "store/store_lock.h"

extern char** environ;

namespace tq::client_config::testing {
namespace {

namespace fs = std::filesystem;
using daemon::testing::DaemonSandbox;
using nlohmann::json;

TEST(RunCommand, ServesAClientOnTheDemoModelUntilInterrupted) {
  DaemonSandbox sandbox;
  // No model configured: the command must find the demo embedder itself.
  sandbox.env().erase("TAVELQUORN_MODEL_PATH");
  sandbox.env()["TQ_BUILD_DIR"] = fs::path(TQ_BIN_DIR).parent_path().string();
  // Setup's own settings (a CI run's throwaway cache, the kept llama.cpp
  // build) and the tools it calls, as the person's shell would pass them.
  if (const char* path = std::getenv("PATH")) sandbox.env()["PATH"] = path;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = text.substr(0, equals);
    if (name.starts_with("TQ_") && name != "TQ_BUILD_DIR") sandbox.env()[name] = text.substr(equals + 1);
    if (name.starts_with("CCACHE_")) sandbox.env()[name] = text.substr(equals + 1);
  }

  const fs::path said = sandbox.root() / "run.stderr";
  platform::SpawnOptions options;
  options.program = "/bin/bash";
  options.args = {std::string(TQ_SOURCE_DIR) + "/scripts/run"};
  options.env = sandbox.env_list();
  options.stdin_redirect = platform::StdioRedirect::null();
  options.stdout_redirect = platform::StdioRedirect::to_file(sandbox.root() / "run.stdout");
  options.stderr_redirect = platform::StdioRedirect::to_file(said);
  auto spawned = platform::spawn_process(options);
  ASSERT_TRUE(spawned.ok()) << spawned.error().message;
  platform::ChildProcess run = std::move(spawned).value();

  // Setup may have work to check; the deadline is generous, the wait ends
  // at the daemon's own word.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  bool listening = false;
  while (!listening && std::chrono::steady_clock::now() < deadline) {
    listening = tq::testing::file_text(said).find("listening on ") != std::string::npos;
    if (listening) break;
    auto ended = run.try_wait();
    ASSERT_TRUE(ended.ok() && !ended.value()) << "scripts/run ended before the daemon listened:\n"
                                              << tq::testing::file_text(said);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(listening) << tq::testing::file_text(said);
  EXPECT_NE(tq::testing::file_text(said).find("using the demo model"), std::string::npos)
      << tq::testing::file_text(said);

  const json remembered =
      daemon::testing::call_tool(sandbox, "remember", {{"text", "the ferry leaves the harbour at dawn"}});
  ASSERT_FALSE(remembered.is_null());
  const json recalled = daemon::testing::call_tool(sandbox, "recall", {{"query", "ferry harbour"}});
  EXPECT_NE(recalled.dump().find("the ferry leaves the harbour at dawn"), std::string::npos) << recalled.dump();

  // Ctrl+C reaches the daemon itself: the script hands its process over.
  ASSERT_TRUE(run.send_signal(SIGINT).ok());
  auto ended = run.wait_for(std::chrono::minutes(2));
  ASSERT_TRUE(ended.ok() && ended.value()) << "the daemon did not stop on Ctrl+C";
  EXPECT_TRUE(ended.value()->success()) << ended.value()->describe() << "\n" << tq::testing::file_text(said);
  EXPECT_FALSE(store::is_store_locked(sandbox.data_dir(), store::FileSystem::real()));
}

}  // namespace
}  // namespace tq::client_config::testing
