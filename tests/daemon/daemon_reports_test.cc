// What the real daemon tells a client about itself and about a connected
// note vault: the diagnostics report carries the exit ledger's summary, the
// watcher's health record, each connector's pass state and the last daily
// backup; recall and expand show where a vault note lives and what links
// to it. Waits are bounded polls; nothing measures time.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/run_program.h"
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

// A connected vault whose notes' names sound private, as a person's do, and
// a repository connected with its .gitignore honoured: the daemon reads
// those that hold nothing private, and names each file it leaves out, with
// the reason, in the diagnostics' folder list and in the admin tool's
// status, text and JSON, for either folder. A note that gains a private key
// is taken back out and named, the repository's only note too (its walk then
// lists no file, yet saw the folder); a restarted daemon's first walk names
// the same files. A private key under a plain name is read with the key
// redacted; one the repository ignores is neither read nor named.
TEST_F(DaemonReports, FilesLeftOutAsPrivateAreNamedWhereTheFolderIsShown) {
  const fs::path key_file = sandbox_.root() / "deploy-key";
  const tq::testing::ProgramRun made = tq::testing::run_program(
      "/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "deploy", "-f", key_file.string()});
  ASSERT_TRUE(made.success) << made.err;
  std::ifstream key_in(key_file, std::ios::binary);
  const std::string key((std::istreambuf_iterator<char>(key_in)), std::istreambuf_iterator<char>());
  ASSERT_NE(key.find("PRIVATE KEY"), std::string::npos);

  const fs::path vault = sandbox_.root() / "Notes";
  fs::create_directories(vault / "Policies");
  fs::create_directories(vault / "keys");
  const std::string santa = "# Secret Santa\n\nAnna draws Ben this winter; the gift budget is twenty euros.\n";
  testing::write_text(vault / "secret-santa.md", santa);
  testing::write_text(vault / "Policies" / "credentials-policy.md",
                      "# Credentials policy\n\nEvery password is sixteen characters or more and lives in the team's "
                      "password manager; deploy keys are rotated each spring.\n");
  testing::write_text(vault / "ops-notes.txt", "The deploy key of the harbour box:\n" + key);
  testing::write_text(vault / "keys" / "deploy.key", key);
  testing::write_text(vault / "my-secrets.md", "# Accounts\n\nbank password: Tr0ub4dor&3-harbour\n");
  ConnectorEntry notes;
  notes.connector_id = "notes";
  notes.root = vault.string();

  const fs::path repo = sandbox_.root() / "harbour-tools";
  const tq::testing::ProgramRun init = tq::testing::run_program("/usr/bin/git", {"init", "-q", repo.string()});
  ASSERT_TRUE(init.success) << init.err;
  fs::create_directories(repo / "docs");
  fs::create_directories(repo / "deploy");
  const std::string rotation = "# Secret rotation\n\nThe harbour box's keys are rotated by Carla every March.\n";
  testing::write_text(repo / ".gitignore", "*.log\n");
  testing::write_text(repo / "docs" / "secret-rotation.md", rotation);
  testing::write_text(repo / "deploy" / "harbour.key", key);
  testing::write_text(repo / "deploy-secret.log", key);
  ConnectorEntry tools;
  tools.connector_id = "tools";
  tools.root = repo.string();
  tools.gitignore_aware = true;
  fs::create_directories(sandbox_.data_dir());
  ASSERT_TRUE(save_connector_registry({notes, tools}, sandbox_.data_dir(), store::FileSystem::real()).ok());

  const json key_left_out = {{"source_uri", "keys/deploy.key"}, {"reason", "looks like a private key"}};
  const json list_left_out = {{"source_uri", "my-secrets.md"}, {"reason", "looks like it holds passwords or credentials"}};
  const json santa_left_out = {{"source_uri", "secret-santa.md"}, {"reason", "looks like a private key"}};
  const json repo_key_left_out = {{"source_uri", "deploy/harbour.key"}, {"reason", "looks like a private key"}};
  const json rotation_left_out = {{"source_uri", "docs/secret-rotation.md"}, {"reason", "looks like a private key"}};
  const auto left_out_of = [&](const json& report, std::string_view id = "notes") {
    const json* item = connector(report, id);
    return item ? item->value("private_files", json::array()) : json();
  };
  const auto status = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "status");
    args.insert(args.end(), {"--store-dir", sandbox_.data_dir().string()});
    return tq::testing::run_program(sandbox_.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_admin").string(), args,
                                    64u << 20, sandbox_.env_list());
  };
  const auto status_lists = [&](const std::map<std::string, json>& expected_by_folder) {
    const tq::testing::ProgramRun text = status({});
    EXPECT_EQ(text.exit_code, 0) << text.out << text.err;
    const tq::testing::ProgramRun as_json = status({"--json"});
    const json report = json::parse(as_json.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << as_json.out << as_json.err;
    const json diagnostics = report.value("diagnostics", json::object());
    for (const auto& [id, expected] : expected_by_folder) {
      std::string lines = "  folder " + id + ": " + std::to_string(expected.size()) + " file" +
                          (expected.size() == 1 ? "" : "s") + " left out as private\n";
      for (const json& file : expected)
        lines += "    " + file.value("source_uri", "") + ": " + file.value("reason", "") + "\n";
      EXPECT_NE(text.out.find(lines), std::string::npos) << text.out;
      const json* item = connector(diagnostics, id);
      ASSERT_NE(item, nullptr) << as_json.out;
      EXPECT_EQ(item->value("private_files", json()), expected);
      EXPECT_EQ(item->value("private_files_skipped", 0u), expected.size());
    }
  };
  const auto found_in = [&](const std::string& query, std::string_view source_uri) {
    const json found = call("recall", {{"query", query}});
    for (const json& hit : found.value("hits", json::array()))
      if (hit.value("source_uri", "") == source_uri) return true;
    return false;
  };

  {
    DaemonProcess daemon(sandbox_);
    ASSERT_TRUE(daemon.wait_until_listening());
    const json report = call_until("diagnostics", json::object(), [&](const json& r) {
      const json* item = connector(r, "notes");
      const json* repo_item = connector(r, "tools");
      return item && item->value("synced", 0) == 3 && left_out_of(r).size() == 2 && repo_item &&
             repo_item->value("synced", 0) == 1 && left_out_of(r, "tools").size() == 1;
    });
    EXPECT_EQ(left_out_of(report), json::array({key_left_out, list_left_out}));
    EXPECT_EQ(connector(report, "notes")->value("private_files_skipped", 0), 2);
    EXPECT_EQ(left_out_of(report, "tools"), json::array({repo_key_left_out}));
    EXPECT_EQ(connector(report, "tools")->value("private_files_skipped", 0), 1);
    status_lists({{"notes", json::array({key_left_out, list_left_out})}, {"tools", json::array({repo_key_left_out})}});

    EXPECT_TRUE(found_in("Anna draws Ben for the gift budget", "secret-santa.md"));
    EXPECT_TRUE(found_in("who rotates the harbour box's keys in March", "docs/secret-rotation.md"));
    const json ops = call("recall", {{"query", "the deploy key of the harbour box"}});
    bool ops_found = false;
    for (const json& hit : ops.value("hits", json::array())) {
      ops_found = ops_found || hit.value("source_uri", "") == "ops-notes.txt";
      EXPECT_NE(hit.value("source_uri", ""), "keys/deploy.key");
      EXPECT_NE(hit.value("source_uri", ""), "deploy/harbour.key");
      EXPECT_NE(hit.value("source_uri", ""), "deploy-secret.log");
      const std::string text = hit.dump();
      for (size_t start = 0, end; start < key.size(); start = end + 1) {
        end = key.find('\n', start);
        if (end == std::string::npos) end = key.size();
        if (end - start > 20) {
          EXPECT_EQ(text.find(key.substr(start, end - start)), std::string::npos) << text;
        }
      }
    }
    EXPECT_TRUE(ops_found) << ops.dump();

    // The notes gain the key: the daemon takes them out again and names them.
    testing::write_text(vault / "secret-santa.md", santa + key);
    testing::write_text(repo / "docs" / "secret-rotation.md", rotation + key);
    const json after = call_until("diagnostics", json::object(), [&](const json& r) {
      return left_out_of(r).size() == 3 && left_out_of(r, "tools").size() == 2;
    });
    EXPECT_EQ(left_out_of(after), json::array({key_left_out, list_left_out, santa_left_out}));
    EXPECT_EQ(left_out_of(after, "tools"), json::array({repo_key_left_out, rotation_left_out}));
    EXPECT_FALSE(found_in("Anna draws Ben for the gift budget", "secret-santa.md"));
    EXPECT_FALSE(found_in("who rotates the harbour box's keys in March", "docs/secret-rotation.md"));
  }

  // Started again, the daemon's first walk names the same files.
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  const json again = call_until("diagnostics", json::object(), [&](const json& r) {
    return r.contains("connector_watcher") && r["connector_watcher"].value("last_full_walk_unix_ms", 0ull) > 0 &&
           left_out_of(r).size() == 3 && left_out_of(r, "tools").size() == 2;
  });
  EXPECT_EQ(left_out_of(again), json::array({key_left_out, list_left_out, santa_left_out}));
  EXPECT_EQ(left_out_of(again, "tools"), json::array({repo_key_left_out, rotation_left_out}));
  status_lists({{"notes", json::array({key_left_out, list_left_out, santa_left_out})},
                {"tools", json::array({repo_key_left_out, rotation_left_out})}});
}

}  // namespace
}  // namespace tq::daemon
