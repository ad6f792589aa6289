// Every administration method through the official MCP SDK client's custom
// requests, the client being node itself: the daemon is placed beside it,
// so the kernel's view of the peer makes it one of the system's programs.
#include <gtest/gtest.h>

#include "admin_fixture.h"
#include "backup/backup_key.h"
#include "common/run_program.h"

namespace tq::admin::testing {
namespace {

using SdkClient = AdminFixture;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST_F(SdkClient, ReachesEveryAdministrationMethod) {
  const fs::path source = TQ_SOURCE_DIR;
  auto installed = tq::testing::run_program(
      "/bin/bash", {(source / "scripts/install-npm-peer").string(), (source / "tests/mcp/client").string(), "--print-dir"});
  const fs::path sdk_dir = trimmed(installed.out);
  ASSERT_TRUE(fs::exists(sdk_dir / ".complete"))
      << "the MCP SDK test client is not installed; run scripts/install-npm-peer tests/mcp/client (scripts/setup does)";
  auto which = tq::testing::run_program("/bin/sh", {"-c", "command -v node"});
  ASSERT_TRUE(which.success) << "node is needed for the SDK client";
  const fs::path node = fs::canonical(trimmed(which.out));

  SocketDaemonOptions options;
  options.daemon_exe = node.parent_path() / "tavelquorn_daemon";
  SocketDaemon& d = daemon(options);

  const ObjectKey pending = save("a pending note", true);
  connector_file("notes", "notes/a.md", {"a connector piece"});
  registry->ids = {"notes"};
  TempDir keys, out;
  ASSERT_TRUE(backup::backup_keygen(keys.path() / "backup.key").ok());

  const Json requests = Json::array({
      Json::array({"tavelquorn/inbox_list", Json::object()}),
      Json::array({"tavelquorn/inbox_approve", Json{{"key", pending.to_string()}}}),
      Json::array({"tavelquorn/set_authoritative", Json{{"key", pending.to_string()}, {"authoritative", true}}}),
      Json::array({"tavelquorn/partition_list", Json::object()}),
      Json::array({"tavelquorn/recent_forgets_list", Json::object()}),
      Json::array({"tavelquorn/undo_recent_forgets", Json::object()}),
      Json::array({"tavelquorn/forgotten_sources_list", Json::object()}),
      Json::array({"tavelquorn/resume_synced_source", Json{{"connector_id", "notes"}}}),
      Json::array({"tavelquorn/forget_connector", Json{{"connector_id", "notes"}}}),
      Json::array({"tavelquorn/compact", Json::object()}),
      Json::array({"tavelquorn/reclaim_forgotten", Json::object()}),
      Json::array({"tavelquorn/backup_snapshot",
                   Json{{"dest", (out.path() / "b").string()}, {"key_file", (keys.path() / "backup.key").string()}}}),
      Json::array({"tavelquorn/restore_snapshot", Json{{"dir", (out.path() / "r").string()}, {"snapshot_id", "x"}}}),
      Json::array({"tavelquorn/export_encrypted", Json{{"dir", (out.path() / "e").string()}}}),
      Json::array({"tavelquorn/share_partition", Json{{"org", "o"}, {"partition", "p"}}}),
      Json::array({"tavelquorn/sync_local_only", Json{{"partition", "unsorted"}}}),
  });
  auto run = tq::testing::run_program(
      "/usr/bin/env", {"NODE_PATH=" + (sdk_dir / "node_modules").string(), node.string(),
                       (source / "tests/admin/sdk_admin_client.cjs").string(), d.socket_path().string(),
                       requests.dump()});
  ASSERT_TRUE(run.success) << run.err;
  const Json answers = Json::parse(run.out);
  ASSERT_EQ(answers.size(), requests.size());
  auto answer = [&](size_t i) { return answers[i].dump(); };
  EXPECT_EQ(answers[0]["items"][0]["key"], pending.to_string()) << answer(0);
  EXPECT_EQ(answer(1), R"({"found":true})");
  EXPECT_EQ(answer(2), R"({"found":true})");
  EXPECT_EQ(answers[3]["partitions"].size(), 1u) << answer(3);
  EXPECT_EQ(answer(4), R"({"recent":[]})");
  EXPECT_EQ(answer(5), R"({"restored":[],"skipped":[]})");
  EXPECT_EQ(answer(6), R"({"forgotten":[]})");
  EXPECT_EQ(answer(7), R"({"connector_id":"notes","resumed":[]})");
  EXPECT_EQ(answer(8), R"({"was_registered":true,"records_tombstoned":2})");
  EXPECT_TRUE(answers[9].contains("compacted")) << answer(9);
  EXPECT_EQ(answers[10]["message"].get<std::string>().size(), 106u) << answer(10);
  EXPECT_EQ(answers[11]["snapshot_id"].get<std::string>().size(), 26u) << answer(11);
  for (size_t i = 12; i < 16; ++i) {
    EXPECT_EQ(answers[i]["error"]["code"], -32600) << answer(i);
    EXPECT_EQ(answers[i]["error"]["message"], "MCP error -32600: this daemon was built without premium sync")
        << answer(i);
  }
}

}  // namespace
}  // namespace tq::admin::testing
