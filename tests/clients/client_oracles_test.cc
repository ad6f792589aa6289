// The clients' own programs as oracles: Codex CLI and Gemini CLI list the
// MCP servers they read from the files this system wrote (offline; neither
// needs an account for listing). Skipped when the npm peer in
// tests/clients/oracles is not installed.
#include <gtest/gtest.h>

#include "client_config/codex_config.h"
#include "client_config/extra_clients.h"
#include "client_home.h"

namespace tq::client_config::testing {
namespace {

fs::path oracle_bin(const std::string& name) {
  return fs::path(TQ_CLIENTS_TEST_DIR) / "oracles" / "node_modules" / ".bin" / name;
}

tq::testing::ProgramRun run_client(const std::string& name, const std::vector<std::string>& args,
                                   const std::vector<std::string>& env) {
  std::vector<std::string> command = {fs::canonical(oracle_bin(name)).string()};
  command.insert(command.end(), args.begin(), args.end());
  return tq::testing::run_program("/usr/bin/env", [&] {
    std::vector<std::string> all = {"-i"};
    all.insert(all.end(), env.begin(), env.end());
    all.push_back("/usr/bin/node");
    all.insert(all.end(), command.begin(), command.end());
    return all;
  }());
}

TEST(ClientOracles, CodexListsTheEntryWrittenBesideTheUsersOwn) {
  if (!fs::exists(oracle_bin("codex"))) GTEST_SKIP() << "npm peer tests/clients/oracles is not installed";
  ClientHome home;
  const ExtraClientContext context = extra_client_context(home.paths());
  write_text(codex_config_path(context),
             "# mine\r\nmodel = \"o3\"\r\n\r\n[mcp_servers.docs]\r\ncommand = \"docs-mcp\"\r\nenv = { LEVEL = \"d\" }");
  auto written = setup_codex(context);
  ASSERT_TRUE(written.ok() && written.value() == UpsertOutcome::kRegistered);

  auto run = run_client("codex", {"mcp", "list", "--json"},
                        {"HOME=" + home.home().string(), "CODEX_HOME=" + codex_home(context).string(), "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(run.success) << run.err;
  const nlohmann::json servers = nlohmann::json::parse(run.out.substr(run.out.find('[')));
  std::map<std::string, std::string> commands;
  for (const auto& server : servers) commands[server["name"]] = server["transport"]["command"];
  EXPECT_EQ(commands, (std::map<std::string, std::string>{{"docs", "docs-mcp"},
                                                          {"tavelquorn", home.program().string()}}));
}

TEST(ClientOracles, GeminiListsTheEntryBesideItsOtherSettings) {
  if (!fs::exists(oracle_bin("gemini"))) GTEST_SKIP() << "npm peer tests/clients/oracles is not installed";
  ClientHome home;
  const fs::path settings = home.home() / ".gemini" / "settings.json";
  write_text(settings, "{\n  \"theme\": \"GitHub\",\n  \"mcpServers\": {\n    \"docs\": {\n      \"command\": "
                       "\"docs-mcp\"\n    }\n  }\n}");
  auto written = setup_extra_client(ClientId::kGeminiCli, extra_client_context(home.paths()));
  ASSERT_TRUE(written.ok() && written.value().size() == 1);

  // Without GEMINI_CLI_NO_RELAUNCH it starts a second node on its whole
  // bundle for a larger heap, which doubled the test's CPU; the listing is
  // the same.
  auto run = run_client("gemini", {"mcp", "list"},
                        {"HOME=" + home.home().string(), "PATH=/usr/bin:/bin", "GEMINI_CLI_NO_RELAUNCH=true"});
  ASSERT_TRUE(run.success) << run.err;
  const std::string listing = run.out + run.err;
  EXPECT_NE(listing.find("docs: docs-mcp"), std::string::npos) << listing;
  EXPECT_NE(listing.find("tavelquorn: " + home.program().string()), std::string::npos) << listing;
}

}  // namespace
}  // namespace tq::client_config::testing
