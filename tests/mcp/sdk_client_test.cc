// The official MCP TypeScript SDK client reaches a server on a real socket
// through tavelquorn_stdio, exactly as an AI client's configuration would
// start it. The SDK is installed by scripts/install-npm-peer (run by
// the project's setup) into a cache folder outside the clone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/scoped_env.h"
#include "mcp_test_support.h"
#include "platform/store_naming.h"

namespace tq::mcp::testing {
namespace {

namespace fs = std::filesystem;

std::string run_command(const std::string& command, int* exit_code) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = ::pclose(pipe);
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

using tq::testing::ScopedEnv;

TEST(SdkClient, ListsToolsAndCallsOneThroughTheStdioBridge) {
  const fs::path source = TQ_SOURCE_DIR;
  int code = 0;
  std::string sdk_dir = run_command("bash " + quoted(source / "scripts/install-npm-peer") + " " + quoted(source / "tests/mcp/client") + " --print-dir", &code);
  while (!sdk_dir.empty() && (sdk_dir.back() == '\n' || sdk_dir.back() == ' ')) sdk_dir.pop_back();
  ASSERT_EQ(code, 0);
  ASSERT_TRUE(fs::exists(fs::path(sdk_dir) / ".complete"))
      << "the MCP SDK test client is not installed; run scripts/install-npm-peer tests/mcp/client (scripts/setup does)";

  TempDir runtime, store;
  ::chmod(runtime.path().c_str(), 0700);
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
  const fs::path canonical = fs::canonical(store.path());
  TestDaemonOptions options;
  options.store_folder = canonical;
  TestDaemon daemon(options);

  const fs::path bridge = fs::path(TQ_BIN_DIR) / "tavelquorn_stdio";
  const std::string command = "cd " + quoted(runtime.path()) + " && XDG_RUNTIME_DIR=" + quoted(runtime.path()) +
                              " TAVELQUORN_DIR=" + quoted(store.path()) + " NODE_PATH=" +
                              quoted(fs::path(sdk_dir) / "node_modules") + " node " +
                              quoted(source / "tests/mcp/client/sdk_client.cjs") + " " + quoted(bridge);
  const std::string out = run_command(command, &code);
  ASSERT_EQ(code, 0) << out;
  const Json report = Json::parse(out);
  EXPECT_EQ(report["server"]["name"], "tavelquorn");
  EXPECT_EQ(report["server"]["version"], "2.1.2");
  EXPECT_EQ(report["instructions_bytes"], 2495);
  EXPECT_EQ(report["capabilities"].dump(), R"({"tools":{}})");
  EXPECT_EQ(report["tools"].dump(),
            R"(["diagnostics","expand","forget","list_memories","partition_archive","partition_create",)"
            R"("partition_list","partition_rename","partition_restore","partition_use","ping","recall","remember",)"
            R"("secret_list","secret_request","usage"])");
  // The SDK checks the structured result against the tool's output schema.
  EXPECT_EQ(report["called"]["structuredContent"]["key"], "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ(daemon.router->last_arguments(), (Json{{"text", "hello from the SDK"}}));
  EXPECT_EQ(report["called"]["content"][0]["type"], "text");
  EXPECT_EQ(report["unknown"]["code"], -32602);
  EXPECT_EQ(report["unknown"]["data"]["error_code"], "invalid_params");
}

TEST(SdkClient, BridgeWithoutADaemonSaysWhatToDo) {
  TempDir runtime, store;
  ::chmod(runtime.path().c_str(), 0700);
  const fs::path bridge = fs::path(TQ_BIN_DIR) / "tavelquorn_stdio";
  int code = 0;
  const std::string out = run_command("XDG_RUNTIME_DIR=" + quoted(runtime.path()) + " TAVELQUORN_DIR=" +
                                          quoted(store.path()) + " " + quoted(bridge) + " </dev/null 2>&1",
                                      &code);
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("[tavelquorn_stdio] no TavelQuorn daemon is running for "), std::string::npos) << out;
}

}  // namespace
}  // namespace tq::mcp::testing
