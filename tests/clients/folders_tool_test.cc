// tavelquorn_folders as the tray runs it: the built program, started beside
// the real daemon in a sandboxed installation, on a temporary store whose
// connector folders the daemon has read: the forget itself, with a daemon
// running and with none (the program starts one), the refusals that reach
// no connector, and the usage errors' exit code and last line of standard
// error.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local_state/connector_registry.h"
#include "daemon_process.h"
#include "tool_run.h"
#include "platform/child_process.h"
#include "platform/store_naming.h"
#include "store/store_lock.h"

namespace tq::client_config::testing {
namespace {

namespace fs = std::filesystem;
using daemon::testing::DaemonProcess;
using daemon::testing::DaemonSandbox;
using nlohmann::json;

using FoldersRun = ToolRun;

// The line the tray shows for a failure.
std::string folders_last_line(const std::string& text) {
  std::string last;
  std::string line;
  for (char c : text + "\n") {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
    line.clear();
  }
  return last;
}

class FoldersToolTest : public ::testing::Test {
 protected:
  FoldersToolTest() {
    program_ = sandbox_.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_folders");
    fs::create_directories(sandbox_.data_dir());
    store_ = platform::canonical_path(sandbox_.data_dir()).value();
  }
  ~FoldersToolTest() override { stop_started_daemon(); }

  FoldersRun run(const fs::path& program, std::vector<std::string> args) {
    return run_tool(sandbox_, program, std::move(args));
  }
  FoldersRun forget(const std::string& connector_id) {
    return run(program_, {"forget", connector_id, "--yes", "--store-dir", sandbox_.data_dir().string()});
  }

  // A folder of notes registered as a connector.
  daemon::ConnectorEntry connector_folder(const std::string& id, const std::vector<std::string>& notes) {
    const fs::path root = sandbox_.root() / id;
    fs::create_directories(root);
    for (size_t i = 0; i < notes.size(); ++i) {
      std::ofstream(root / ("note-" + std::to_string(i) + ".md")) << notes[i] << "\n";
    }
    daemon::ConnectorEntry entry;
    entry.connector_id = id;
    entry.root = root.string();
    return entry;
  }

  // How many listed pieces each connector has.
  std::map<std::string, size_t> pieces_by_connector() {
    const json listed = daemon::testing::call_tool(sandbox_, "list_memories", {{"limit", 50}});
    std::map<std::string, size_t> counts;
    for (const json& memory : listed.value("memories", json::array())) {
      if (memory.contains("connector_id") && memory["connector_id"].is_string()) {
        ++counts[memory["connector_id"].get<std::string>()];
      }
    }
    return counts;
  }

  std::string registered_root(const std::string& id) {
    const json registry = json::parse(tool_file_text(store_ / "connectors.json"), nullptr, false);
    const json& list = registry.is_object() && registry.contains("connectors") ? registry["connectors"] : registry;
    if (list.is_array())
      for (const json& entry : list)
        if (entry.value("connector_id", "") == id) return entry.value("root", "");
    return {};
  }

  std::vector<std::string> registered_ids() {
    const json registry = json::parse(tool_file_text(store_ / "connectors.json"), nullptr, false);
    std::vector<std::string> ids;
    const json& list = registry.is_object() && registry.contains("connectors") ? registry["connectors"] : registry;
    if (!list.is_array()) return ids;
    for (const json& entry : list) ids.push_back(entry.value("connector_id", entry.value("id", "")));
    return ids;
  }

  void stop_started_daemon() {
    const std::string note = tool_file_text(store_ / ".tavelquorn.lock.info");
    if (note.rfind("pid ", 0) != 0) return;
    const pid_t pid = static_cast<pid_t>(std::stol(note.substr(4)));
    if (::kill(pid, SIGTERM) != 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  DaemonSandbox sandbox_;
  fs::path program_;
  fs::path store_;
};

struct FoldersUsageCase {
  std::vector<std::string> args;
  std::string last_line;
};

TEST_F(FoldersToolTest, UsageErrorsExitTwoAndSayWhyLast) {
  const std::string store = sandbox_.data_dir().string();
  const std::vector<FoldersUsageCase> cases = {
      {{}, "tavelquorn_folders: expected `forget <connector-id> --yes [--store-dir <dir>]`"},
      {{"register", "notes"}, "tavelquorn_folders: expected `forget <connector-id> --yes [--store-dir <dir>]`"},
      {{"forget", "notes", "--store-dir", store},
       "tavelquorn_folders: add --yes to confirm: forgetting connector \"notes\" removes everything read from it"},
      {{"forget", "--yes", "--store-dir", store}, "tavelquorn_folders: forget needs a connector id"},
      {{"forget", "notes", "--yes", "--force"}, "tavelquorn_folders: unexpected argument: \"--force\""},
      {{"forget", "notes", "other", "--yes"}, "tavelquorn_folders: unexpected argument: \"other\""},
      {{"forget", "notes", "--yes", "--store-dir"}, "tavelquorn_folders: --store-dir requires a value"},
  };
  for (const FoldersUsageCase& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += " " + arg;
    SCOPED_TRACE("tavelquorn_folders" + shown);
    const FoldersRun result = run(program_, c.args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(folders_last_line(result.err), c.last_line) << result.err;
  }
  // A refused command starts no daemon.
  EXPECT_FALSE(fs::exists(store_ / ".tavelquorn.lock.info"));
}


// Two connectors read by the daemon, to forget one of them.
class FoldersForgetTest : public FoldersToolTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon::save_connector_registry(
                    {connector_folder("notes", {"the ferry leaves at nine", "the harbour closes at six"}),
                     connector_folder("diary", {"the garden needs water"})},
                    store_, store::FileSystem::real())
                    .ok());
  }

  // Waits until the daemon's diagnostics say that its first full watch pass
  // is over (the watcher publishes the time only after the pass has
  // committed every folder's pieces and structure memory), then lists the
  // pieces of each.
  std::map<std::string, size_t> wait_until_read(const std::vector<std::string>& connectors) {
    (void)daemon::testing::call_tool_until(sandbox_, "diagnostics", json::object(), [](const json& report) {
      return report.contains("connector_watcher") &&
             report["connector_watcher"].value("last_full_walk_unix_ms", 0ull) > 0;
    });
    std::map<std::string, size_t> counts = pieces_by_connector();
    for (const std::string& id : connectors) EXPECT_GT(counts.count(id), 0u) << id;
    return counts;
  }
};

TEST_F(FoldersForgetTest, ForgetsOneConnectorThroughTheRunningDaemon) {
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  const auto before = wait_until_read({"notes", "diary"});
  ASSERT_GE(before.count("notes") ? before.at("notes") : 0u, 2u);

  const FoldersRun result = forget("notes");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Every record read from the folder goes, more than the pieces listed.
  const std::string prefix = "forgot connector \"notes\": ";
  ASSERT_TRUE(result.out.starts_with(prefix) && result.out.ends_with(" stored pieces removed\n")) << result.out;
  EXPECT_GE(std::stoul(result.out.substr(prefix.size())), before.at("notes")) << result.out;
  const auto after = pieces_by_connector();
  EXPECT_EQ(after.count("notes"), 0u);
  EXPECT_EQ(after.count("diary") ? after.at("diary") : 0u, before.at("diary"));
  EXPECT_EQ(registered_ids(), std::vector<std::string>{"diary"});

  // Forgotten once, the connector is no longer there to forget.
  const FoldersRun again = forget("notes");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(folders_last_line(again.err), "tavelquorn_folders: no connector \"notes\" is registered in " +
                                               store_.string() + ", and nothing read from one is stored");
}

TEST_F(FoldersForgetTest, StartsADaemonWhenNoneServesTheStore) {
  // No daemon yet: the program starts one from beside itself. Whether that
  // daemon read the folder before the forget or not, nothing of the
  // forgotten connector is left once it has read the other.
  const FoldersRun result = forget("diary");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("forgot connector \"diary\": ")) << result.out;
  EXPECT_TRUE(store::is_store_locked(store_, store::FileSystem::real()));
  EXPECT_EQ(registered_ids(), std::vector<std::string>{"notes"});
  const auto after = wait_until_read({"notes"});
  EXPECT_EQ(after.count("diary"), 0u);
}

// A connected folder's file named in Latin-1 ("caf\xe9.txt" on disk), as a
// person meets it: read by the daemon, read again after a restart, deleted,
// written again and its folder forgotten. It is the folder's one source
// each time and nothing of it outlives the file or the folder.
TEST_F(FoldersForgetTest, AFileNamedInLatinOneGoesWithTheFileAndTheFolder) {
  const fs::path file = fs::path(registered_root("notes")) / "caf\xe9.txt";
  std::ofstream(file) << "the crema on the espresso\n";
  // Every listed memory about the crema, as "<source>/<connector>/<uri>".
  const auto crema_memories = [&] {
    std::vector<std::string> found;
    const json listed = daemon::testing::call_tool(sandbox_, "list_memories", {{"limit", 50}});
    if (!listed.is_object()) return std::vector<std::string>{"(no answer)"};
    for (const json& memory : listed.value("memories", json::array())) {
      const auto text_of = [&](const char* name) {
        return memory.contains(name) && memory[name].is_string() ? memory[name].get<std::string>() : std::string();
      };
      if (text_of("text").find("crema") == std::string::npos) continue;
      found.push_back(text_of("source") + "/" + text_of("connector_id") + "/" + text_of("source_uri"));
    }
    return found;
  };
  const std::vector<std::string> one = {"connector/notes/caf\\x{e9}.txt"};
  const auto wait_for = [&](const std::vector<std::string>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::string> found = crema_memories();
    while (found != wanted && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      found = crema_memories();
    }
    return found;
  };
  {
    DaemonProcess daemon(sandbox_);
    ASSERT_TRUE(daemon.wait_until_listening());
    wait_until_read({"notes", "diary"});
    EXPECT_EQ(crema_memories(), one);
  }
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  wait_until_read({"notes", "diary"});
  EXPECT_EQ(crema_memories(), one) << "the second scan knows the file";
  // The admin tool's recall names the file as the daemon does, escaped
  // once.
  const fs::path admin = sandbox_.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_admin");
  const FoldersRun recalled = run_tool(sandbox_, admin, {"recall", "crema", "espresso", "--store-dir", store_.string()});
  EXPECT_EQ(recalled.exit_code, 0) << recalled.err;
  EXPECT_NE(recalled.out.find("\n   from caf\\x{e9}.txt\n"), std::string::npos) << recalled.out;

  fs::remove(file);
  EXPECT_EQ(wait_for({}), std::vector<std::string>{});

  std::ofstream(file) << "the crema on the ristretto\n";
  EXPECT_EQ(wait_for(one), one);
  const FoldersRun result = forget("notes");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(crema_memories(), std::vector<std::string>{});
}

TEST_F(FoldersForgetTest, RefusalsExitOneAndSayWhyLast) {
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());

  const FoldersRun unknown = forget("nothing-here");
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(folders_last_line(unknown.err), "tavelquorn_folders: no connector \"nothing-here\" is registered in " +
                                                 store_.string() + ", and nothing read from one is stored");

  const fs::path missing = sandbox_.root() / "no-such-store";
  const FoldersRun absent = run(program_, {"forget", "notes", "--yes", "--store-dir", missing.string()});
  EXPECT_EQ(absent.exit_code, 1);
  EXPECT_TRUE(folders_last_line(absent.err).starts_with("tavelquorn_folders: store folder " + missing.string() +
                                                        " cannot be used: "))
      << absent.err;
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(registered_ids(), (std::vector<std::string>{"notes", "diary"}));
}

}  // namespace
}  // namespace tq::client_config::testing
