// Every administration method through the official MCP SDK client's custom
// requests, the client being node itself: the daemon is placed beside it,
// so the kernel's view of the peer makes it one of the system's programs.
#include <gtest/gtest.h>

#include "admin_fixture.h"
#include "backup/backup_key.h"
#include "common/mcp_sdk_client.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::admin::testing {
namespace {

using SdkClient = AdminFixture;

// One client run sends sixteen requests in a fixed order, and later answers depend on earlier
// ones: the pending note is listed before it is approved, and the connector is resumed before it
// is forgotten.
TEST_F(SdkClient, ReachesEveryAdministrationMethod) {
  const std::optional<fs::path> modules = tq::testing::mcp_sdk_modules();
  // A missing SDK fails the test with a message; it does not skip it.
  ASSERT_TRUE(modules) << tq::testing::kSdkMissing;
  const fs::path node = tq::testing::node_program();
  ASSERT_FALSE(node.empty()) << "node is needed for the SDK client";

  SocketDaemonOptions options;
  options.daemon_exe = node.parent_path() / "tavelquorn_daemon";
  SocketDaemon& d = daemon(options);

  const ObjectKey pending = save("a pending note", true);
  connector_file("notes", "notes/a.md", {"a connector piece"});
  registry->ids = {"notes"};
  TempDir keys, out;
  ASSERT_TRUE(backup::backup_keygen(keys.path() / "backup.key", store::FileSystem::real()).ok());

  // The position in this array is the index used by the checks below, so a method added in the
  // middle shifts all that follow. Json::array is spelled out because a braced list of pairs that
  // start with a string would become an object.
  const Json methods = Json::array({
      Json::array({"tavelquorn/inbox_list", Json::object()}),
      Json::array({"tavelquorn/inbox_approve", Json{{"key", pending.to_string()}}}),
      Json::array({"tavelquorn/set_authoritative", Json{{"key", pending.to_string()}, {"authoritative", true}}}),
      Json::array({"tavelquorn/partition_list", Json::object()}),
      Json::array({"tavelquorn/recent_forgets_list", Json::object()}),
      Json::array({"tavelquorn/undo_recent_forgets", Json::object()}),
      Json::array({"tavelquorn/forgotten_sources_list", Json::object()}),
      Json::array({"tavelquorn/resume_synced_source", Json(json_literal(R"json({"connector_id":"notes"})json"))}),
      Json::array({"tavelquorn/forget_connector", Json(json_literal(R"json({"connector_id":"notes"})json"))}),
      Json::array({"tavelquorn/compact", Json::object()}),
      Json::array({"tavelquorn/reclaim_forgotten", Json::object()}),
      Json::array({"tavelquorn/backup_snapshot",
                   Json{{"dest", (out.path() / "b").string()}, {"key_file", (keys.path() / "backup.key").string()}}}),
      Json::array({"tavelquorn/restore_snapshot", Json{{"dir", (out.path() / "r").string()}, {"snapshot_id", "x"}}}),
      Json::array({"tavelquorn/export_encrypted", Json{{"dir", (out.path() / "e").string()}}}),
      Json::array({"tavelquorn/share_partition", Json(json_literal(R"json({"org":"o","partition":"p"})json"))}),
      Json::array({"tavelquorn/sync_local_only", Json(json_literal(R"json({"partition":"unsorted"})json"))}),
  });
  Json steps = Json::array();
  for (const Json& m : methods) steps.push_back(Json{{"op", "request"}, {"method", m[0]}, {"params", m[1]}});
  const tq::testing::SdkRun run = tq::testing::run_sdk_steps(
      tq::testing::to_socket(d.socket_path()), steps,
      std::vector<std::string>{"TQ_SDK_CLIENT_NAME=tavelquorn-internal"}, *modules);
  // Success here is about the client's run as a whole. A refused request does not fail it, as the
  // last four requests show; it appears as a step whose "ok" is not true.
  ASSERT_TRUE(run.success) << run.err;
  // Each method's result, or {"error": {code, message}}.
  Json answers = Json::array();
  for (size_t i = 0; i < steps.size(); ++i) {
    const Json step = run.step(i);
    // A missing step ends the loop, and the size check below then reports the short run before any
    // answer is indexed.
    if (step.is_null()) break;
    answers.push_back(step["ok"] == true ? step["result"]
                                         : Json{{"error", {{"code", step["error"]["code"]},
                                                           {"message", step["error"]["message"]}}}});
  }
  ASSERT_EQ(answers.size(), steps.size());
  auto answer = [&](size_t i) { return answers[i].dump(); };
  EXPECT_EQ(answers[0]["items"][0]["key"], pending.to_string()) << answer(0);
  EXPECT_EQ(answer(1), R"({"found":true})");
  EXPECT_EQ(answer(2), R"({"found":true})");
  // No partition was created here, so the single entry is the one a fresh store already has.
  EXPECT_EQ(answers[3]["partitions"].size(), 1u) << answer(3);
  EXPECT_EQ(answer(4), R"({"recent":[]})");
  EXPECT_EQ(answer(5), R"({"restored":[],"skipped":[]})");
  EXPECT_EQ(answer(6), R"({"forgotten":[]})");
  // Nothing of this connector has been forgotten yet, so there is nothing to resume and the list
  // is empty.
  EXPECT_EQ(answer(7), R"({"connector_id":"notes","resumed":[]})");
  EXPECT_EQ(answer(8), R"({"was_registered":true,"records_tombstoned":2})");
  EXPECT_TRUE(answers[9].contains("compacted")) << answer(9);
  // Only the length of the message is fixed: rewording it fails this check if the length changes.
  EXPECT_EQ(answers[10]["message"].get<std::string>().size(), 106u) << answer(10);
  // The id is new for each snapshot, so its length is all that can be compared.
  EXPECT_EQ(answers[11]["snapshot_id"].get<std::string>().size(), 26u) << answer(11);
  // The last four methods need a sync thread, which this fixture does not set up, so they are
  // refused with -32600 even though parameters were given.
  for (size_t i = 12; i < 16; ++i) {
    EXPECT_EQ(answers[i]["error"]["code"], -32600) << answer(i);
    // The SDK client puts "MCP error" and the code in front of the daemon's own text. A test that
    // reads the socket directly sees the message without that prefix.
    EXPECT_EQ(answers[i]["error"]["message"], "MCP error -32600: this daemon was built without premium sync")
        << answer(i);
  }
}

}  // namespace
}  // namespace tq::admin::testing
