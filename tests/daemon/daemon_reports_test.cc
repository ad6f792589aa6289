// What the real daemon tells a client about itself and about a connected
// note vault: the diagnostics report carries the exit ledger's summary, the
// watcher's health record, each connector's pass state and the last daily
// backup; recall and expand show where a vault note lives and what links
// to it. Waits are bounded polls; nothing measures time.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "local_state/connector_registry.h"
#include "daemon_process.h"
#include "records/daemon_state.h"

namespace tq::daemon {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;
using testing::DaemonProcess;
using testing::DaemonSandbox;
using testing::initialize_request;
using testing::tool_call;

class DaemonReports : public ::testing::Test {
 protected:
  json call(std::string_view tool, const json& arguments = json::object()) {
    return testing::call_tool(sandbox_, tool, arguments);
  }
  json call_until(std::string_view tool, const json& arguments, const std::function<bool(const json&)>& done) {
    return testing::call_tool_until(sandbox_, tool, arguments, done);
  }

  static const json* connector(const json& report, std::string_view id) {
    const auto list = report.find("connectors");
    if (list == report.end() || !list->is_array()) return nullptr;
    for (const json& item : *list)
      if (item.is_object() && item.value("id", "") == id) return &item;
    return nullptr;
  }

  DaemonSandbox sandbox_;
};

TEST_F(DaemonReports, DiagnosticsCarriesTheDaemonsOwnRecords) {
  const fs::path vault = sandbox_.root() / "Brain";
  fs::create_directories(vault / ".obsidian");
  testing::write_text(vault / "Idea.md", "# Idea\n\nThe idea grows into [[Plan]] over the winter.\n");
  testing::write_text(vault / "Plan.md", "# Plan\n\nSteps of the plan, written down in spring.\n");
  ConnectorEntry brain, gone;
  brain.connector_id = "brain";
  brain.root = vault.string();
  gone.connector_id = "gone";
  gone.root = (sandbox_.root() / "not-there").string();
  fs::create_directories(sandbox_.data_dir());
  ASSERT_TRUE(save_connector_registry({brain, gone}, sandbox_.data_dir(), store::FileSystem::real()).ok());

  const fs::path backups = sandbox_.root() / "backups";
  fs::create_directories(backups);
  ASSERT_TRUE(records::write_last_backup(backups, records::LastBackup{1700000000000, "snap-7", 4096}).ok());
  sandbox_.env()["TAVELQUORN_BACKUP_DIR"] = backups.string();

  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());

  const json report = call_until("diagnostics", json::object(), [&](const json& r) {
    const json* item = connector(r, "brain");
    const json* missing = connector(r, "gone");
    // Once a pass reached both connectors (one whose budget ran out on the
    // vault leaves the other for the next) and the health record says when
    // a full walk ended.
    return item && item->value("synced", 0) == 2 && missing && missing->value("skipped_missing_root", false) &&
           r.contains("connector_watcher") && r["connector_watcher"].value("last_full_walk_unix_ms", 0ull) > 0;
  });
  ASSERT_TRUE(report.is_object());

  // The exit ledger opened at start-up: this version, no abnormal exits.
  ASSERT_TRUE(report.contains("process_health")) << report.dump();
  EXPECT_EQ(report["process_health"].value("abnormal_exits_total", 99), 0);
  EXPECT_FALSE(report["process_health"].value("version", "").empty());
  // The watcher's health record, as the watcher published it.
  EXPECT_EQ(report["connector_watcher"].value("mode", ""), "native") << report["connector_watcher"].dump();
  EXPECT_GT(report["connector_watcher"].value("last_full_walk_unix_ms", 0ull), 0ull);
  // Per-connector pass state: the missing root was skipped, the vault was not.
  const json* missing = connector(report, "gone");
  ASSERT_NE(missing, nullptr);
  EXPECT_TRUE(missing->value("skipped_missing_root", false)) << missing->dump();
  EXPECT_FALSE(connector(report, "brain")->value("skipped_missing_root", false));
  EXPECT_EQ(connector(report, "brain")->value("pending_files", 99), 0);
  // The last daily backup, read from the backup folder in force.
  ASSERT_TRUE(report.contains("last_backup")) << report.dump();
  EXPECT_EQ(report["last_backup"].value("snapshot_id", ""), "snap-7");
  EXPECT_EQ(report["last_backup"].value("bytes_written", 0), 4096);

  // The vault's notes show where they live and how they link, once the
  // watcher has saved the vault's link graph.
  const json recalled = call_until("recall", {{"query", "the idea grows over the winter"}}, [](const json& r) {
    for (const json& hit : r.value("hits", json::array()))
      if (hit.value("source_uri", "") == "Idea.md" && hit.contains("vault_note")) return true;
    return false;
  });
  std::string key;
  for (const json& hit : recalled.value("hits", json::array())) {
    if (hit.value("source_uri", "") != "Idea.md") continue;
    key = hit.value("key", "");
    EXPECT_EQ(hit["vault_note"], (json{{"title", "Idea"}, {"vault", "Brain"},
                                       {"open_url", "obsidian://open?vault=Brain&file=Idea.md"}}));
  }
  ASSERT_FALSE(key.empty()) << recalled.dump();
  const json expanded = call("expand", {{"key", key}});
  ASSERT_TRUE(expanded.contains("vault_links")) << expanded.dump();
  EXPECT_EQ(expanded["vault_links"]["outgoing"],
            (json::array({{{"title", "Plan"}, {"path", "Plan.md"},
                           {"open_url", "obsidian://open?vault=Brain&file=Plan.md"}}})));
  EXPECT_EQ(expanded["vault_links"].value("backlinks", json::array()), json::array());
}

}  // namespace
}  // namespace tq::daemon
