// The maintenance programs that open the store themselves
// (tavelquorn_consolidate, tavelquorn_reembed): while the real daemon
// serves it, each names that daemon from the lock's holder note and says
// how to stop it, instead of guessing at another program.
#include <gtest/gtest.h>

#include <string>

#include "tool_run.h"

namespace tq::client_config::testing {
namespace {

namespace fs = std::filesystem;
using daemon::testing::DaemonProcess;
using daemon::testing::DaemonSandbox;

TEST(ConsolidateHolder, AServingDaemonIsNamedWithItsPidAndHowToStopIt) {
  DaemonSandbox sandbox;
  const struct {
    const char* program;
    std::vector<std::string> args;
    const char* work;
  } cases[] = {
      {"tavelquorn_consolidate",
       {"list", "--store-dir", sandbox.data_dir().string(), "--model-path", daemon::testing::tiny_embed_model()},
       "consolidation"},
      {"tavelquorn_reembed", {sandbox.data_dir().string()}, "the re-embed"},
  };
  DaemonProcess daemon(sandbox);
  ASSERT_TRUE(daemon.wait_until_listening()) << daemon.error_output();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const fs::path program = sandbox.link_program(fs::path(TQ_BIN_DIR) / c.program);
    const ToolRun run = run_tool(sandbox, program, c.args);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.out, "");
    const std::string held = sandbox.data_dir().string() + " is held by the TavelQuorn daemon (pid " +
                             std::to_string(daemon.pid()) + ")";
    EXPECT_NE(run.err.find("Error: \"" + held + "; " + c.work + " opens the store itself and needs it to itself."),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("stop the daemon with `tavelquorn_uninstall --stop-daemon-only`, run this again"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("probably"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace tq::client_config::testing
