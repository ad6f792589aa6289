// The admin tool's own sessions as the usage figures count them: a real
// daemon serves a client of the user's and the admin tool's recall and
// export, writing its usage.sqlite3 as it does for everyone; the usage
// report program then counts the client's calls alone and the console
// sessions as the system's own.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin_tool.h"

namespace tq::client_config::testing {
namespace {

// The summary tavelquorn_usage prints with --json.
Json usage_summary(const DaemonSandbox& sandbox) {
  const ToolRun run = run_tool(sandbox, fs::path(TQ_BIN_DIR) / "tavelquorn_usage",
                               {"--store-dir", sandbox.data_dir().string(), "--json"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return Json::parse(run.out, nullptr, false);
}

uint64_t calls_of(const Json& summary, const std::string& tool) {
  for (const Json& row : summary.value("tools", Json::array()))
    if (row.value("tool", "") == tool) return row.value("calls", 0ull);
  return 0;
}

TEST_F(AdminToolWithDaemonTest, TheConsolesOwnSessionsAreLeftOutOfTheUsageFigures) {
  {
    auto session = open_test_client(sandbox_, "tq-usage-client");
    ASSERT_TRUE(session.ok()) << session.error();
    ASSERT_FALSE(call_test_tool(*session, "remember", {{"text", "the ferry leaves at nine"}}).is_null());
    ASSERT_FALSE(call_test_tool(*session, "recall", {{"query", "ferry"}}).is_null());
  }
  for (int i = 0; i < 2; ++i) {
    const AdminRun recall = admin_on_store({"recall", "ferry"});
    ASSERT_EQ(recall.exit_code, 0) << recall.err;
  }
  const AdminRun exported = admin_on_store({"export", "--out", (sandbox_.root() / "export").string()});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;

  // The rows are written as each call ends; the console's last session is
  // counted once its export's expand rows are in.
  Json summary = usage_summary(sandbox_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (summary.value("internal_probes", 0ull) < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    summary = usage_summary(sandbox_);
  }
  ASSERT_TRUE(summary.is_object());
  std::vector<std::string> clients;
  for (const Json& client : summary.value("clients", Json::array())) clients.push_back(client.value("client_name", ""));
  EXPECT_EQ(clients, std::vector<std::string>{"tq-usage-client"}) << summary.dump(2);
  EXPECT_EQ(summary.value("sessions", 0ull), 1u) << summary.dump(2);
  EXPECT_EQ(summary.value("sessions_with_recall", 0ull), 1u);
  EXPECT_EQ(summary.value("recall_calls", 0ull), 1u);
  EXPECT_EQ(calls_of(summary, "remember"), 1u);
  EXPECT_EQ(calls_of(summary, "expand"), 0u) << "the export's reads are not a client's";
  EXPECT_EQ(calls_of(summary, "list_memories"), 0u);
  EXPECT_GE(summary.value("internal_probes", 0ull), 3u) << "two recalls and an export";
}

}  // namespace
}  // namespace tq::client_config::testing
