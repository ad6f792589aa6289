// A store moved to another embedding model as a person does it, each step
// on what the one before left: the daemon writes memories, the re-embed
// runs as its help says, and the daemon starts between the steps. A
// re-embed killed right after its swap leaves a note that only the next run
// may read.
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/run_program.h"
#include "daemon_process.h"
#include "store/store_copies.h"

namespace tq::daemon::reembed_restore_testing {
namespace {

namespace fs = std::filesystem;
using testing::DaemonProcess;
using testing::DaemonSandbox;

// One of the built programs, from the sandbox's installation, with the
// sandbox's environment and `extra`.
tq::testing::ProgramRun sandbox_tool(DaemonSandbox& sandbox, const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& extra = {}) {
  std::map<std::string, std::string> env = sandbox.env();
  for (const auto& [name, value] : extra) env[name] = value;
  std::vector<std::string> list;
  for (const auto& [name, value] : env) list.push_back(name + "=" + value);
  return tq::testing::run_program(sandbox.link_program(fs::path(TQ_BIN_DIR) / program).string(), args, 1 << 20,
                                  list);
}

// A tiny embedding model of the same shape from another seed (another id),
// at `at`.
fs::path second_model(const fs::path& at) {
  const fs::path made = at.parent_path() / "made";
  const tq::testing::ProgramRun run = tq::testing::run_program(std::string(TQ_TOOLS_DIR) + "/tq_make_tiny_models",
                                                               {"--out", made.string(), "--seed", "2"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  fs::copy_file(made / "tiny-embed.gguf", at);
  return fs::canonical(at);
}

// Starts the daemon, saves `notes` and stops it again.
void remember_with_daemon(DaemonSandbox& sandbox, const std::vector<std::string>& notes) {
  DaemonProcess daemon(sandbox);
  ASSERT_TRUE(daemon.wait_until_listening());
  for (const std::string& note : notes)
    ASSERT_TRUE(testing::call_tool(sandbox, "remember", {{"text", note}}).is_object());
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(std::chrono::seconds(60)));
}

std::vector<fs::path> kept_originals(const fs::path& store) {
  std::vector<fs::path> kept;
  for (const auto& item : fs::directory_iterator(store.parent_path()))
    if (item.path().filename().string().starts_with(store::aside_name_prefix(store))) kept.push_back(item.path());
  return kept;
}

// A run killed right after its swap leaves its note in the store; the first
// daemon that serves the store removes it, so a later re-embed does its own
// work instead of reporting the killed run's.
TEST(ReembedThenDaemon, TheDaemonServingASwappedInCopyRemovesTheKilledRunsNote) {
  DaemonSandbox sandbox;
  ASSERT_NO_FATAL_FAILURE(remember_with_daemon(sandbox, {"the ferry leaves at seven"}));
  const fs::path second = second_model(sandbox.root() / "new-models" / "second-embed.gguf");
  const fs::path data = sandbox.data_dir();
  const auto killed =
      sandbox_tool(sandbox, "tavelquorn_reembed", {data.string()},
                   {{"TAVELQUORN_MODEL_PATH", second.string()}, {"TAVELQUORN_REEMBED_STOP_AT", "swapped"}});
  ASSERT_TRUE(killed.started);
  ASSERT_EQ(killed.exit_code, -1) << killed.err;
  ASSERT_TRUE(fs::exists(data / store::kSwapDoneNoteName));

  sandbox.env()["TAVELQUORN_MODEL_PATH"] = second.string();
  {
    DaemonProcess daemon(sandbox);
    ASSERT_TRUE(daemon.wait_until_listening()) << daemon.error_output();
    EXPECT_FALSE(fs::exists(data / store::kSwapDoneNoteName));
    const nlohmann::json found = testing::call_tool(sandbox, "recall", {{"query", "ferry"}});
    EXPECT_NE(found.dump().find("the ferry leaves at seven"), std::string::npos) << found.dump();
    daemon.signal(SIGTERM);
    ASSERT_TRUE(daemon.wait(std::chrono::seconds(60)));
  }

  const auto again = sandbox_tool(sandbox, "tavelquorn_reembed", {data.string()});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err.find("nothing was re-embedded"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("verification passed"), std::string::npos) << again.err;
  EXPECT_EQ(kept_originals(data).size(), 2u);
}

}  // namespace
}  // namespace tq::daemon::reembed_restore_testing
