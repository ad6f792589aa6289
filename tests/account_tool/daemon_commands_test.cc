// The account tool's store commands reach the daemon of this computer's
// store as one request each, with exactly the parameters their options
// give, and print its answer: a stand-in listens on the store's endpoint
// and records what it was asked. A step that makes the computer active asks
// it for a round.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "account_tool_support.h"
#include "common/mcp_daemon.h"
#include "common/scoped_env.h"
#include "platform/child_process.h"
#include "platform/store_naming.h"

namespace tq::account_tool::test {
namespace {

class DaemonCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.switches({{"code", kCode}});
    fs::create_directories(computer_.store());
    fs::path endpoint;
    {
      tq::testing::ScopedEnv runtime{"XDG_RUNTIME_DIR", computer_.runtime().string()};
      endpoint = platform::store_endpoint_path(platform::canonical_path(computer_.store()).value()).value();
    }
    platform::SpawnOptions python;
    python.program = "/usr/bin/python3";
    python.args = {std::string(TQ_SOURCE_DIR) + "/tests/account_tool/daemon_stand_in.py", endpoint.string(),
                   record().string(), (scratch_.path() / "ready").string()};
    python.stdout_redirect = platform::StdioRedirect::null();
    auto started = platform::spawn_process(python);
    ASSERT_TRUE(started.ok()) << started.error().message;
    daemon_ = std::make_unique<platform::ChildProcess>(std::move(started).value());
    for (int i = 0; i < 500 && !fs::exists(scratch_.path() / "ready"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(scratch_.path() / "ready"));
  }
  void TearDown() override {
    if (daemon_) (void)daemon_->terminate(std::chrono::milliseconds(2000));
  }
  fs::path record() const { return scratch_.path() / "asked"; }
  // The requests the daemon got, one JSON object each.
  std::vector<Json> asked() const {
    std::vector<Json> out;
    std::istringstream lines(read_text(record()));
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
    return out;
  }

  AccountService service_;
  ToolComputer computer_{service_, "laptop"};
  tq::testing::TempDir scratch_{"tq-tool-daemon"};
  std::unique_ptr<platform::ChildProcess> daemon_;
};

TEST_F(DaemonCommandsTest, EachCommandIsOneRequestWithItsParameters) {
  ASSERT_EQ(computer_.run({"sign-in", "ana@example.com"}, std::string(kCode) + "\nyes\nyes\n").exit_code, 0);
  // The vault created at the sign-in made this computer active: its daemon
  // was asked for a round.
  const std::vector<Json> woken = asked();
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(woken[0]["method"], "tavelquorn/sync_now");
  ASSERT_EQ(computer_.run({"snapshot"}).exit_code, 0);
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::vector<std::string> words;
    std::string method;
    Json params;
  };
  const std::vector<Case> cases = {
      {{"sync-status"}, "tavelquorn/sync_status", nullptr},
      {{"local-only", "notes"}, "tavelquorn/sync_local_only", {{"partition", "notes"}, {"local_only", true}}},
      {{"--off", "local-only", "notes"}, "tavelquorn/sync_local_only", {{"partition", "notes"}, {"local_only", false}}},
      {{"org", "share", "01J00000000000000000000RG1", "notes"}, "tavelquorn/share_partition",
       {{"org", "01J00000000000000000000RG1"}, {"partition", "notes"}, {"name", "notes"}}},
      {{"org", "share", "01J00000000000000000000RG1", "notes", "--name", "Team notes"}, "tavelquorn/share_partition",
       {{"org", "01J00000000000000000000RG1"}, {"partition", "notes"}, {"name", "Team notes"}}},
      {{"export", "/tmp/out"}, "tavelquorn/export_encrypted", {{"dir", "/tmp/out"}}},
      {{"export", "relative"}, "tavelquorn/export_encrypted", {{"dir", cwd + "/relative"}}},
      {{"restore", "S1", "/tmp/in"}, "tavelquorn/restore_snapshot", {{"snapshot_id", "S1"}, {"dir", "/tmp/in"}}},
      // "latest" is the newest verified snapshot the service lists.
      {{"restore", "latest", "/tmp/in"}, "tavelquorn/restore_snapshot",
       {{"snapshot_id", "01J0000000000000000000SNP0"}, {"dir", "/tmp/in"}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const ProgramRun run = computer_.run(c.words);
    EXPECT_EQ(run.exit_code, 0) << c.method << ": " << run.err;
    EXPECT_EQ(run.out, "{\n  \"answered\": \"" + c.method + "\"\n}\n");
    const std::vector<Json> got = asked();
    ASSERT_EQ(got.size(), woken.size() + i + 1) << c.method;
    EXPECT_EQ(got.back()["method"], c.method);
    EXPECT_EQ(got.back()["params"], c.params) << c.method;
    if (!c.params.is_null()) {
      EXPECT_EQ(got.back()["params"].dump(), c.params.dump()) << "member order";
    }
  }
  // An export with no folder asks nothing.
  EXPECT_EQ(computer_.run({"export", ""}).exit_code, 1);
  EXPECT_EQ(asked().size(), woken.size() + cases.size());

  // sync-now asks for a round and waits for it; a daemon that never tells
  // that round's status leaves the one before, and the run says so.
  const ProgramRun now = computer_.run({"sync-now"});
  EXPECT_EQ(now.exit_code, 0) << now.err;
  EXPECT_EQ(now.out, "{\n  \"answered\": \"tavelquorn/sync_status\"\n}\n");
  EXPECT_EQ(now.err, "tavelquorn_account: The sync round just asked for hasn't finished yet, so this is the status of "
                     "the round before it. Run `tavelquorn_account sync-status` in a moment for the new one.\n");
  const std::vector<Json> waited = asked();
  ASSERT_GT(waited.size(), woken.size() + cases.size() + 2);
  EXPECT_EQ(waited[woken.size() + cases.size()]["method"], "tavelquorn/sync_status");
  EXPECT_EQ(waited[woken.size() + cases.size() + 1]["method"], "tavelquorn/sync_now");
  EXPECT_EQ(waited.back()["method"], "tavelquorn/sync_status");
}

// The daemon's own MCP server on the store's endpoint, as it runs without a
// sync thread: the tool prints its answer, or its refusal as the failure.
TEST(DaemonWithoutSync, TheToolShowsWhatTheDaemonAnswers) {
  AccountService service;
  ToolComputer computer(service, "laptop");
  fs::create_directories(computer.store());
  tq::testing::ScopedEnv runtime{"XDG_RUNTIME_DIR", computer.runtime().string()};
  mcp::testing::SocketDaemonOptions options;
  options.store_folder = platform::canonical_path(computer.store()).value();
  mcp::testing::SocketDaemon daemon(options);
  const ProgramRun status = computer.run({"sync-status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, "{\n  \"state\": \"unavailable\",\n  \"reason\": \"this daemon was built without premium "
                        "sync\"\n}\n");
  // A method this server does not carry is the run's failure.
  const ProgramRun share = computer.run({"org", "share", "01J00000000000000000000RG1", "notes"});
  EXPECT_EQ(share.exit_code, 1);
  EXPECT_EQ(share.out, "");
  EXPECT_EQ(share.err, "tavelquorn_account: tavelquorn/share_partition failed: unknown method: "
                       "tavelquorn/share_partition (error -32601)\n");
}

}  // namespace
}  // namespace tq::account_tool::test
