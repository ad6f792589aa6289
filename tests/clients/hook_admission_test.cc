// Whom the person is asked to trust for the Claude Code prompt hook. Claude
// Code runs the command of the plugin's hooks/hooks.json through /bin/sh, so
// the hook's parent is the shell; the daemon records it, and the tray asks
// about it, under TavelQuorn's own program instead, and allowing it lets
// nothing else in that a shell starts, not even a client that takes the
// hook's name.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_config/claude_code_plugin.h"
#include "client_config/client_paths.h"
#include "common/file_contents.h"
#include "common/mcp_sdk_client.h"
#include "common/run_program.h"
#include "daemon_process.h"

namespace tq::hook_admission_testing {
namespace {

namespace fs = std::filesystem;
using daemon::testing::DaemonProcess;
using daemon::testing::DaemonSandbox;
using nlohmann::json;

constexpr char kHookName[] = "tavelquorn_claude_code_hook";

// A known client's program path and the decision on it.
struct Known {
  std::string host_exe;
  std::string decision;
};
std::vector<Known> known_as(const fs::path& store, const std::string& name) {
  const json file = json::parse(tq::testing::file_text(store / "client_identity.json"), nullptr, false);
  std::vector<Known> found;
  if (!file.is_object() || !file.contains("known")) return found;
  for (const json& client : file["known"])
    if (client.value("name", "") == name) found.push_back({client.value("host_exe", ""), client.value("decision", "")});
  return found;
}

bool is_program(const std::string& path, const fs::path& program) {
  std::error_code ec;
  return !path.empty() && fs::equivalent(path, program, ec) && !ec;
}

class HookAdmission : public ::testing::Test {
 protected:
  void SetUp() override {
    stdio_ = sandbox_.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_stdio");
    client_config::ClientEnv env;
    env.home = sandbox_.root() / "home";
    std::optional<client_config::ClientPaths> paths = client_config::ClientPaths::discover(stdio_, env);
    ASSERT_TRUE(paths);
    // Set up for the sandbox's store, as setup run for it writes the plugin.
    paths->entry_store = client_config::EntryStore::of(sandbox_.data_dir(),
                                                       *env.home / ".local" / "share" / "TavelQuorn" / "data");
    ASSERT_TRUE(client_config::write_claude_code_plugin(*paths, std::nullopt).ok());
    const json hooks = json::parse(tq::testing::file_text(paths->skill_dir() / "hooks" / "hooks.json"));
    hook_command_ = hooks["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"].get<std::string>();
  }

  tq::testing::ProgramRun run_hook() {
    const fs::path in = sandbox_.root() / "hook.json";
    std::ofstream(in) << json{{"session_id", "b2c4"},
                              {"cwd", "/"},
                              {"hook_event_name", "UserPromptSubmit"},
                              {"prompt", "When is my sister's birthday?"}}
                             .dump();
    return tq::testing::run_program("/bin/sh", {"-c", hook_command_}, 1 << 20, sandbox_.env_list(), in);
  }

  // The person's answer to the tray's question, as the tray sends it.
  void decide(const std::string& name, const std::string& host_exe, const std::string& decision) {
    const fs::path out = sandbox_.root() / "decide.out";
    auto child = daemon::testing::start_client(
        sandbox_,
        {daemon::testing::initialize_request(1), R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
         json{{"jsonrpc", "2.0"},
              {"id", 2},
              {"method", "tavelquorn/client_decide"},
              {"params", {{"name", name}, {"decision", decision}, {"host_exe", host_exe}}}}
             .dump()},
        out);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait().ok());
    EXPECT_NE(tq::testing::file_text(out).find(R"("result":{"ok":true})"), std::string::npos)
        << tq::testing::file_text(out);
  }

  DaemonSandbox sandbox_;
  fs::path stdio_;
  std::string hook_command_;
};

TEST_F(HookAdmission, TheHookIsJudgedAsTavelQuornsOwnProgramAndItsApprovalCoversNothingElse) {
  const auto modules = tq::testing::mcp_sdk_modules();
  ASSERT_TRUE(modules) << tq::testing::kSdkMissing;
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());

  const tq::testing::ProgramRun hook = run_hook();
  ASSERT_EQ(hook.exit_code, 0) << hook.err;
  const std::vector<Known> recorded = known_as(sandbox_.data_dir(), kHookName);
  ASSERT_EQ(recorded.size(), 1u) << tq::testing::file_text(sandbox_.data_dir() / "client_identity.json");
  EXPECT_TRUE(is_program(recorded[0].host_exe, stdio_)) << "the person is asked about " << recorded[0].host_exe;
  EXPECT_EQ(recorded[0].decision, "pending");
  decide(kHookName, recorded[0].host_exe, "allowed");

  // MCP clients whose entries run the bridge through the same shell, one of
  // them under the hook's name: each is a new client to decide on.
  for (const char* name : {kHookName, "notes-helper"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> env = sandbox_.env_list();
    env.push_back(std::string("TQ_SDK_CLIENT_NAME=") + name);
    tq::testing::SdkClient client({"/bin/sh", "-c", "\"" + stdio_.string() + "\""}, env, *modules);
    EXPECT_TRUE(client.connected()) << (client.finish(), client.err());
    client.finish();
    bool through_the_shell = false;
    for (const Known& known : known_as(sandbox_.data_dir(), name)) {
      if (is_program(known.host_exe, stdio_)) continue;
      through_the_shell = true;
      EXPECT_EQ(known.decision, "pending") << known.host_exe;
    }
    EXPECT_TRUE(through_the_shell) << tq::testing::file_text(sandbox_.data_dir() / "client_identity.json");
  }

  // The hook itself stays allowed, and no new question comes for it.
  ASSERT_EQ(run_hook().exit_code, 0);
  const std::vector<Known> again = known_as(sandbox_.data_dir(), kHookName);
  ASSERT_EQ(again.size(), 2u);
  for (const Known& known : again)
    if (is_program(known.host_exe, stdio_)) EXPECT_EQ(known.decision, "allowed");
}

}  // namespace
}  // namespace tq::hook_admission_testing
