// The official MCP TypeScript SDK client reaches a server on a real socket
// through tavelquorn_stdio, exactly as an AI client's configuration would
// start it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/mcp_sdk_client.h"
#include "common/scoped_env.h"
#include "mcp_test_support.h"
#include "platform/store_naming.h"

namespace tq::mcp::testing {
namespace {

namespace fs = std::filesystem;

// Runs the command through the shell and collects what it writes to standard output until the pipe
// closes. When popen fails, exit_code is left untouched, so the caller has to give it a value
// first.
std::string run_command(const std::string& command, int* exit_code) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // pclose waits for the command and returns a wait status, not an exit code, so it has to be
  // unpacked. A command killed by a signal has no exit code and gives -1.
  const int status = ::pclose(pipe);
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

using tq::testing::ScopedEnv;

TEST(SdkClient, ListsToolsAndCallsOneThroughTheStdioBridge) {
  const std::optional<fs::path> modules = tq::testing::mcp_sdk_modules();
  ASSERT_TRUE(modules) << tq::testing::kSdkMissing;

  TempDir runtime("tq-test", tq::testing::socket_temp_directory()), store;
  ::chmod(runtime.path().c_str(), 0700);
  // Set before the daemon is built and passed again in the client's environment, so that both
  // sides work with one runtime directory.
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
  // The daemon is given the resolved path and the bridge the plain one, so the two meet only if
  // the bridge ends up at the same store.
  const fs::path canonical = fs::canonical(store.path());
  TestDaemonOptions options;
  options.store_folder = canonical;
  TestDaemon daemon(options);

  // The steps run in this order and are read back by index, 0 to 2. The connection report is
  // separate, in the first output line.
  const Json steps = Json::array({Json{{"op", "list"}},
                                  Json{{"op", "call"}, {"name", "remember"}, {"arguments", {{"text", "hello from the SDK"}}}},
                                  Json{{"op", "call"}, {"name", "no_such_tool"}, {"arguments", Json::object()}}});
  const tq::testing::SdkRun run = tq::testing::run_sdk_steps(
      tq::testing::through_bridge(), steps,
      std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.path().string(), "TAVELQUORN_DIR=" + store.path().string()},
      *modules);
  ASSERT_TRUE(run.success) << run.err;
  ASSERT_FALSE(run.lines.empty());
  const auto& connected = run.lines.front()["connected"];
  EXPECT_EQ(connected["server"]["name"], "tavelquorn");
  EXPECT_EQ(connected["server"]["version"], "2.1.2");
  EXPECT_EQ(connected["instructions_bytes"], 2495);
  EXPECT_EQ(connected["capabilities"].dump(), R"({"tools":{}})");
  EXPECT_EQ(run.step(0)["result"].dump(),
            R"(["diagnostics","expand","forget","list_memories","partition_archive","partition_create",)"
            R"("partition_list","partition_rename","partition_restore","partition_use","ping","recall","remember",)"
            R"("secret_list","secret_request","usage"])");
  // The SDK checks the structured result against the tool's output schema.
  const auto called = run.step(1)["result"];
  EXPECT_EQ(called["structuredContent"]["key"], "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  // What the SDK sent has passed through the bridge and the daemon, and reaches the router
  // unchanged.
  EXPECT_EQ(daemon.router->last_arguments(), (Json{{"text", "hello from the SDK"}}));
  EXPECT_EQ(called["content"][0]["type"], "text");
  const auto unknown = run.step(2)["error"];
  EXPECT_EQ(unknown["code"], -32602);
  EXPECT_EQ(unknown["data"]["error_code"], "invalid_params");
}

// Without a daemon the bridge starts one; a daemon that cannot start (here:
// its model file is missing) is reported with the end of its own stderr.
TEST(SdkClient, BridgeWithoutADaemonStartsOneAndSaysWhyItCouldNot) {
  TempDir runtime("tq-test", tq::testing::socket_temp_directory()), store, home;
  ::chmod(runtime.path().c_str(), 0700);
  const fs::path bridge = fs::path(TQ_BIN_DIR) / "tavelquorn_stdio";
  int code = 0;
  // Input comes from /dev/null, so the bridge has no client to wait for, and 2>&1 brings its error
  // output into the captured text. HOME, runtime directory and store are fresh temporary folders,
  // so no running daemon can be found there.
  const std::string out = run_command("HOME=" + quoted(home.path()) + " XDG_RUNTIME_DIR=" + quoted(runtime.path()) +
                                          " TAVELQUORN_DIR=" + quoted(store.path()) +
                                          " TAVELQUORN_MODEL_PATH=" + quoted(home.path() / "missing.gguf") + " " +
                                          quoted(bridge) + " </dev/null 2>&1",
                                      &code);
  EXPECT_EQ(code, 1);
  // The reported store is the resolved path, not the one passed in. The text stops at the colon,
  // leaving the daemon's own reason free to vary.
  EXPECT_NE(out.find("[tavelquorn_stdio] couldn't reach or start the TavelQuorn daemon for " +
                     fs::canonical(store.path()).string() + ": the daemon exited during startup: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("daemon stderr ("), std::string::npos) << out;
}

}  // namespace
}  // namespace tq::mcp::testing
