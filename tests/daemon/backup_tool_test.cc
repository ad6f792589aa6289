// tavelquorn_backup as a person runs it: the built program on a store that
// the real daemon wrote (partitions, a memory in pieces, a forgotten one),
// snapshotted with no daemon running and with one serving the store,
// listed, and restored into a fresh folder on which a second daemon then
// lists and recalls every memory of the original. Also the usage errors,
// exit codes and exact "Error: " lines of the refusals.
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/manifest.h"
#include "base/atomic_file.h"
#include "backup/snapshot_settings.h"
#include "base/time.h"
#include "local_state/connector_registry.h"
#include "common/run_program.h"
#include "daemon_process.h"
#include "platform/child_process.h"
#include "relay_standin.h"
#include "state/relay_grants.h"
#include "store/store_lock.h"

namespace tq::daemon::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string last_line(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  const size_t at = trimmed.rfind('\n');
  return at == std::string::npos ? trimmed : trimmed.substr(at + 1);
}

// One of the built programs, run in the sandbox's installation.
ToolRun run_program(DaemonSandbox& sandbox, const std::string& program, std::vector<std::string> args) {
  static int runs = 0;
  const fs::path out = sandbox.root() / (program + "-" + std::to_string(++runs) + ".out");
  const fs::path err = sandbox.root() / (program + "-" + std::to_string(runs) + ".err");
  platform::SpawnOptions options;
  options.program = sandbox.link_program(fs::path(TQ_BIN_DIR) / program);
  options.args = std::move(args);
  options.env = sandbox.env_list();
  options.stdin_redirect = platform::StdioRedirect::null();
  options.stdout_redirect = platform::StdioRedirect::to_file(out);
  options.stderr_redirect = platform::StdioRedirect::to_file(err);
  ToolRun run;
  auto child = platform::spawn_process(options);
  EXPECT_TRUE(child.ok());
  if (!child.ok()) return run;
  auto status = child.value().wait_for(std::chrono::seconds(180));
  if (status.ok() && status.value() && status.value()->kind == platform::ExitStatus::Kind::kExited) {
    run.exit_code = status.value()->code;
  }
  run.out = text_of(out);
  run.err = text_of(err);
  return run;
}

ToolRun run_backup(DaemonSandbox& sandbox, std::vector<std::string> args) {
  return run_program(sandbox, "tavelquorn_backup", std::move(args));
}

// The segment ids in a store folder, ascending.
std::vector<uint64_t> segment_ids(const fs::path& store) {
  std::vector<uint64_t> ids;
  for (const auto& entry : fs::directory_iterator(store))
    if (entry.path().extension() == ".tqseg") ids.push_back(std::stoull(entry.path().stem().string()));
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string shown_ids(const std::vector<uint64_t>& ids) {
  std::string text;
  for (uint64_t id : ids) text += std::to_string(id) + " ";
  return text;
}

// The whole result of one tool call.
json tool_result(DaemonSandbox& sandbox, std::string_view tool, const json& arguments) {
  const fs::path out = sandbox.root() / "raw-client.out";
  auto child = start_client(sandbox,
                            {initialize_request(1), R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                             tool_call(2, tool, arguments)},
                            out);
  if (!child) return nullptr;
  (void)child->wait();
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    const json answer = json::parse(line, nullptr, false);
    if (answer.is_object() && answer.value("id", 0) == 2) return answer;
  }
  return nullptr;
}

// Every listed memory as "partition | text", sorted.
std::vector<std::string> listed_memories(DaemonSandbox& sandbox) {
  const json listed = call_tool(sandbox, "list_memories", {{"limit", 50}, {"partition", "all"}});
  if (!listed.is_object()) ADD_FAILURE() << tool_result(sandbox, "list_memories", {{"limit", 50}, {"partition", "all"}}).dump();
  std::vector<std::string> out;
  EXPECT_TRUE(listed.is_object()) << listed.dump();
  if (!listed.is_object()) return out;
  for (const json& m : listed.value("memories", json::array())) {
    out.push_back(m.value("partition", std::string("?")) + " | " + m.value("text", std::string()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void stop(DaemonProcess& daemon) {
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait(std::chrono::seconds(60)).has_value());
}

std::string long_text() {
  std::string text;
  for (int i = 0; i < 450; ++i) text += "line " + std::to_string(i) + " of the long harbour log\n";
  return text;
}

// One store written by the real daemon, shared by the tests of this suite
// that read a store; it is written at the first such test, so the tests of
// the command line alone start no daemon (each test is a process of its
// own under CTest).
class BackupToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sandbox_ = new DaemonSandbox(); }
  static void write_store() {
    if (store_written_) return;
    store_written_ = true;
    DaemonProcess daemon(*sandbox_);
    ASSERT_TRUE(daemon.wait_until_listening());
    ASSERT_FALSE(call_tool(*sandbox_, "partition_create", {{"display_name", "Work"}}).is_null());
    call_tool(*sandbox_, "remember", {{"text", "the kettle lives on the second shelf"}});
    call_tool(*sandbox_, "remember", {{"text", "the sprint ends on Friday"}, {"partition", "Work"}});
    const json pieces = call_tool(*sandbox_, "remember", {{"text", long_text()}});
    ASSERT_GE(pieces.value("chunk_keys", json::array()).size(), 2u) << pieces.dump().substr(0, 300);
    const json gone = call_tool(*sandbox_, "remember", {{"text", "the old door code was 4711"}});
    ASSERT_TRUE(gone.is_object());
    const json forgotten = call_tool(*sandbox_, "forget", {{"key", gone.value("key", std::string())}});
    ASSERT_TRUE(forgotten.is_object()) << forgotten.dump();
    *original_ = listed_memories(*sandbox_);
    ASSERT_GE(original_->size(), 4u);
    const std::string all = [] {
      std::string joined;
      for (const std::string& m : *original_) joined += m + "\n";
      return joined;
    }();
    EXPECT_NE(all.find("Work | the sprint ends on Friday"), std::string::npos) << all;
    EXPECT_NE(all.find("line 449 of the long harbour log"), std::string::npos) << all.substr(0, 2000);
    EXPECT_EQ(all.find("door code was"), std::string::npos);
    stop(daemon);
  }
  static void TearDownTestSuite() {
    delete sandbox_;
    sandbox_ = nullptr;
  }

  fs::path store() const { return sandbox_->data_dir(); }
  fs::path scratch(const std::string& name) const { return sandbox_->root() / name; }
  ToolRun backup(std::vector<std::string> args) const { return run_backup(*sandbox_, std::move(args)); }

  // A key made by the program, outside every destination.
  fs::path keygen(const std::string& name) const {
    const fs::path key = scratch("keys") / name;
    EXPECT_EQ(backup({"keygen", key.string()}).exit_code, 0);
    return key;
  }

  // A key of its own and a destination holding one snapshot of the store,
  // both named after `name`.
  struct Snapshotted {
    fs::path key;
    fs::path dest;
  };
  Snapshotted snapshot_of_store(const std::string& name) const {
    Snapshotted made{keygen(name + ".key"), scratch(name + "-dest")};
    EXPECT_EQ(backup({"snapshot", "--store-dir", store().string(), "--dest", made.dest.string(), "--key-file",
                      made.key.string()})
                  .exit_code,
              0);
    return made;
  }

  static DaemonSandbox* sandbox_;
  static bool store_written_;
  static std::vector<std::string>* original_;
};

DaemonSandbox* BackupToolTest::sandbox_ = nullptr;
bool BackupToolTest::store_written_ = false;
std::vector<std::string>* BackupToolTest::original_ = new std::vector<std::string>();

TEST_F(BackupToolTest, UsageErrorsAndOptionParsing) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string last_err_line;  // empty: the usage text's last line
  };
  const std::string usage_end = "resolution tavelquorn_stdio/the tray/tavelquorn_folders use.";
  const std::vector<Case> cases = {
      {{}, 2, usage_end},
      {{"Snapshot"}, 2, usage_end},
      {{"keygen"}, 2, usage_end},
      {{"keygen", "a", "b"}, 2, usage_end},
      {{"list", "--help"}, 1, "Error: \"unknown option --help for `list`\""},
      {{"list", "--dest=x"}, 1, "Error: \"unknown option --dest=x for `list`\""},
      {{"list", "--dest"}, 1, "Error: \"--dest requires a value\""},
      {{"list"}, 1, "Error: \"--dest is required\""},
      {{"list", "--", "--dest"}, 1, "Error: \"`list` takes no positional arguments\""},
      {{"snapshot", "--dest", "--key-file"}, 1, "Error: \"--key-file is required\""},
      {{"snapshot", "--dest", "--key-file", "k"}, 1, "Error: \"`snapshot` takes no positional arguments\""},
      {{"snapshot", "--dest", "d", "--key-file", "k", "--retain", "-1"}, 1,
       "Error: \"--retain must be a non-negative integer, got \\\"-1\\\"\""},
      {{"snapshot", "--dest", "d", "--key-file", "k", "--retain", "1e3"}, 1,
       "Error: \"--retain must be a non-negative integer, got \\\"1e3\\\"\""},
      {{"snapshot", "--dest", "d", "--key-file", "k", "--retain", ""}, 1,
       "Error: \"--retain must be a non-negative integer, got \\\"\\\"\""},
      {{"snapshot", "--dest", "d", "--key-file", "k", "--retain", "18446744073709551616"}, 1,
       "Error: \"--retain must be a non-negative integer, got \\\"18446744073709551616\\\"\""},
      {{"restore", "--dest", "d", "--key-file", "k", "--into", "i"}, 1,
       "Error: \"--snapshot is required (an id, or \\\"latest\\\")\""},
      {{"restore", "--dest", "d", "--key-file", "k", "--snapshot", "latest"}, 1, "Error: \"--into is required\""},
  };
  for (const Case& c : cases) {
    const ToolRun run = backup(c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "] ";
    EXPECT_EQ(run.exit_code, c.exit_code) << shown << run.err;
    EXPECT_EQ(last_line(run.err), c.last_err_line) << shown << run.err;
    EXPECT_TRUE(run.out.empty()) << shown;
    if (c.exit_code == 2) {
      EXPECT_NE(run.err.find("Usage:\n"), std::string::npos) << shown;
    }
  }
  // Asked for, the usage is the answer, on standard output.
  for (const std::string word : {"-h", "--help"}) {
    const ToolRun help = backup({word});
    EXPECT_EQ(help.exit_code, 0) << word;
    EXPECT_EQ(help.err, "") << word;
    EXPECT_EQ(last_line(help.out), usage_end) << word << help.out;
    EXPECT_NE(help.out.find("Usage:\n"), std::string::npos) << word;
  }
  EXPECT_EQ(backup({"Snapshot"}).err.rfind("unknown subcommand Snapshot\n\nUsage:\n", 0), 0u);
  const ToolRun nothing = backup({"list", "--dest", scratch("never-written").string()});
  EXPECT_EQ(nothing.exit_code, 0);
  EXPECT_EQ(nothing.out, "No snapshots at " + scratch("never-written").string() + " yet.\n");
  // Only the positional refusals put the usage text before the error.
  EXPECT_EQ(backup({"list"}).err, "Error: \"--dest is required\"\n");
}

TEST_F(BackupToolTest, KeygenWritesAnOwnerOnlyKeyAndNeverReplacesOne) {
  const fs::path key = scratch("keygen") / "deep" / "backup.key";
  const ToolRun made = backup({"keygen", key.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.out, "Generated a new backup encryption key at " + key.string() +
                          " (owner-only permissions on Unix). Keep it safe and back it up separately from the "
                          "snapshots it encrypts; losing this file makes every snapshot encrypted with it "
                          "permanently unrecoverable.\n");
  EXPECT_EQ(fs::file_size(key), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string before = text_of(key);

  const ToolRun again = backup({"keygen", key.string()});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(last_line(again.err).rfind("Error: Backup(\"refusing to overwrite an existing key file at " + key.string(), 0),
            0u)
      << again.err;
  EXPECT_EQ(text_of(key), before);

  // A link planted at the path is not followed.
  const fs::path planted = scratch("keygen") / "planted.key";
  fs::create_symlink(scratch("keygen") / "not-there", planted);
  EXPECT_EQ(backup({"keygen", planted.string()}).exit_code, 1);
  EXPECT_FALSE(fs::exists(scratch("keygen") / "not-there"));
  // A message with a backslash in a path shows it doubled, on one line.
  const fs::path odd = scratch("keygen") / "back\\slash";
  fs::create_directories(odd);
  const ToolRun odd_run = backup({"keygen", odd.string()});
  EXPECT_NE(odd_run.err.find("back\\\\slash"), std::string::npos) << odd_run.err;
}

TEST_F(BackupToolTest, SnapshotOfAFolderWithoutAStoreIsRefused) {
  const fs::path key = keygen("empty.key");
  for (const fs::path& folder : {scratch("no-such-store"), scratch("empty-store")}) {
    if (folder.filename() == "empty-store") fs::create_directories(folder);
    const fs::path dest = scratch("dest-" + folder.filename().string());
    const ToolRun run = backup({"snapshot", "--store-dir", folder.string(), "--dest", dest.string(), "--key-file",
                                key.string()});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(last_line(run.err),
              "Error: \"" + folder.string() +
                  " holds no store (no segment files); refusing to snapshot it, since an empty snapshot would count "
                  "toward --retain and could prune a real one. Check --store-dir.\"");
    EXPECT_FALSE(fs::exists(dest / "manifest.json"));
    EXPECT_FALSE(fs::exists(folder / ".tavelquorn.lock"));
  }
  // The warnings come first: a retain count that keeps nothing, and a key
  // kept inside the destination it protects.
  const fs::path dest = scratch("dest-with-key");
  fs::create_directories(dest);
  fs::copy_file(key, dest / "inside.key");
  const ToolRun warned = backup({"snapshot", "--store-dir", scratch("no-such-store").string(), "--dest", dest.string(),
                                 "--key-file", (dest / "inside.key").string(), "--retain", "0"});
  EXPECT_EQ(warned.exit_code, 1);
  EXPECT_EQ(warned.err.rfind("warning: --retain 0 keeps no snapshots at all: the snapshot written by this run is "
                             "pruned again as its final step, leaving the destination with no restorable snapshot. "
                             "Use --retain 1 or more to keep one.\nwarning: the key file " +
                                 (dest / "inside.key").string() + " lies inside the destination " + dest.string() +
                                 " that it protects;",
                             0),
            0u)
      << warned.err;
}

TEST_F(BackupToolTest, DirectSnapshotThenRestoreGivesADaemonEveryMemoryBack) {
  ASSERT_NO_FATAL_FAILURE(write_store());
  const fs::path key = keygen("direct.key");
  const fs::path dest = scratch("direct-dest");
  const ToolRun snapshot = backup({"snapshot", "--store-dir", store().string(), "--dest", dest.string(),
                                   "--key-file", key.string(), "--retain", "+3"});
  ASSERT_EQ(snapshot.exit_code, 0) << snapshot.err;
  const size_t loading = snapshot.err.find("[tavelquorn_backup] loading embedder from ");
  const size_t opening = snapshot.err.find("[tavelquorn_backup] opening store at " + store().string() + "...\n");
  const size_t backing = snapshot.err.find("[tavelquorn_backup] backing up " + store().string() + " into " +
                                           dest.string() + "...\n");
  ASSERT_NE(loading, std::string::npos) << snapshot.err;
  EXPECT_LT(loading, opening);
  EXPECT_LT(opening, backing);
  EXPECT_NE(backing, std::string::npos) << snapshot.err;
  auto manifest = backup::read_backup_manifest(dest);
  ASSERT_TRUE(manifest.ok() && manifest->snapshots.size() == 1);
  const std::string id = manifest->snapshots[0].id;
  EXPECT_EQ(snapshot.out.rfind("Snapshot " + id + " created (direct-store fallback, no daemon listening): ", 0), 0u)
      << snapshot.out;

  const ToolRun listed = backup({"list", "--dest", dest.string()});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out.rfind("Snapshots at " + dest.string() + " (oldest first):\n  " + id + "  (" +
                                 manifest->snapshots[0].created_at + ") ;  ",
                             0),
            0u)
      << listed.out;
  EXPECT_NE(listed.out.find("\n\nNewest snapshot: " + id + " at " + manifest->snapshots[0].created_at + ".\n"),
            std::string::npos);

  DaemonSandbox restored_home;
  const ToolRun restored = backup({"restore", "--dest", dest.string(), "--key-file", key.string(), "--snapshot",
                                   "latest", "--into", restored_home.data_dir().string()});
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_EQ(restored.err.rfind("[tavelquorn_backup] restoring snapshot latest from " + dest.string() + " into " +
                                   restored_home.data_dir().string() + "...\n",
                               0),
            0u)
      << restored.err;
  EXPECT_EQ(restored.err.find("certified"), std::string::npos);
  EXPECT_EQ(restored.out.rfind("Restored snapshot " + id + " into " + restored_home.data_dir().string() + ": ", 0),
            0u);
  EXPECT_NE(restored.out.find(" object(s) live, store opened cleanly, not degraded.\n"), std::string::npos)
      << restored.out;

  DaemonProcess daemon(restored_home);
  ASSERT_TRUE(daemon.wait_until_listening());
  EXPECT_EQ(listed_memories(restored_home), *original_);
  for (const std::string& text : {std::string("the kettle lives on the second shelf"),
                                   std::string("the sprint ends on Friday"),
                                   std::string("line 300 of the long harbour log")}) {
    const json recalled = call_tool(restored_home, "recall", {{"query", text}, {"k", 10}, {"partition", "all"}});
    EXPECT_NE(recalled.dump().find(text), std::string::npos) << text << ": " << recalled.dump().substr(0, 800);
  }
  EXPECT_EQ(call_tool(restored_home, "recall", {{"query", "door code 4711"}, {"k", 10}, {"partition", "all"}})
                .dump()
                .find("code was 4711"),
            std::string::npos);
  stop(daemon);
}

TEST_F(BackupToolTest, SnapshotGoesThroughTheDaemonThatServesTheStore) {
  ASSERT_NO_FATAL_FAILURE(write_store());
  const fs::path key = keygen("daemon.key");
  const fs::path dest = scratch("daemon-dest");
  DaemonProcess daemon(*sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  // The key file as a path relative to the tool's working folder, which is
  // not the daemon's.
  const fs::path relative_key = fs::relative(key);
  ASSERT_TRUE(relative_key.is_relative());
  const ToolRun taken = backup({"snapshot", "--store-dir", store().string(), "--dest", dest.string(), "--key-file",
                                relative_key.string(), "--model-path", "/nowhere/model.gguf"});
  ASSERT_EQ(taken.exit_code, 0) << taken.err;
  auto manifest = backup::read_backup_manifest(dest);
  ASSERT_TRUE(manifest.ok() && manifest->snapshots.size() == 1);
  EXPECT_EQ(taken.out.rfind("Snapshot " + manifest->snapshots[0].id + " created (via the resident daemon): ", 0), 0u)
      << taken.out;
  EXPECT_EQ(taken.err.find("loading embedder"), std::string::npos) << taken.err;

  // A destination typed relative to the tool's working folder is that
  // folder, as the key file is, though the daemon runs elsewhere.
  const fs::path relative_dest = fs::relative(scratch("relative-dest"));
  ASSERT_TRUE(relative_dest.is_relative());
  const ToolRun relative = backup({"snapshot", "--store-dir", store().string(), "--dest", relative_dest.string(),
                                   "--key-file", key.string()});
  ASSERT_EQ(relative.exit_code, 0) << relative.err;
  auto beside = backup::read_backup_manifest(scratch("relative-dest"));
  ASSERT_TRUE(beside.ok() && beside->snapshots.size() == 1) << relative.out << relative.err;
  EXPECT_EQ(relative.out.rfind("Snapshot " + beside->snapshots[0].id + " created (via the resident daemon): ", 0), 0u)
      << relative.out;
  EXPECT_EQ(relative.err.find("loading embedder"), std::string::npos);

  // Made absolute, a relative destination keeps its link (fs::relative
  // would resolve it, so the path is put together by hand): the daemon
  // still refuses a linked destination, and nothing is written behind it.
  fs::create_directories(scratch("link-target"));
  fs::create_directory_symlink(scratch("link-target"), scratch("linked-dest"));
  const ToolRun linked = backup({"snapshot", "--store-dir", store().string(), "--dest",
                                 (fs::relative(scratch("linked-dest").parent_path()) / "linked-dest").string(),
                                 "--key-file", key.string()});
  EXPECT_EQ(linked.exit_code, 1) << linked.out << linked.err;
  EXPECT_NE(linked.err.find("the backup destination is a symbolic link"), std::string::npos) << linked.err;
  EXPECT_FALSE(fs::exists(scratch("link-target") / "manifest.json"));
  stop(daemon);

  // A store held by something that answers no daemon's socket.
  {
    auto held = store::StoreLock::acquire(store(), store::FileSystem::real());
    ASSERT_TRUE(held.ok());
    const ToolRun locked = backup({"snapshot", "--store-dir", store().string(), "--dest", dest.string(),
                                   "--key-file", key.string()});
    EXPECT_EQ(locked.exit_code, 1);
    EXPECT_EQ(last_line(locked.err),
              "Error: \"" + store().string() +
                  " is locked by something that isn't a resident TavelQuorn daemon answering RPCs on its own socket (a "
                  "stale lock, or an older build); close whatever has it open and try again\"");
    EXPECT_EQ(locked.err.find("loading embedder"), std::string::npos);
  }
}

TEST_F(BackupToolTest, DamagedDestinationsAndWrongKeysAreRefusedWithTheirMessages) {
  ASSERT_NO_FATAL_FAILURE(write_store());
  const fs::path key = keygen("refusals.key");
  const fs::path dest = scratch("refusals-dest");
  ASSERT_EQ(backup({"snapshot", "--store-dir", store().string(), "--dest", dest.string(), "--key-file", key.string()})
                .exit_code,
            0);
  auto manifest = backup::read_backup_manifest(dest);
  ASSERT_TRUE(manifest.ok());
  const backup::SnapshotEntry snapshot = manifest->snapshots.back();
  const auto restore = [&](const fs::path& with_key, const std::string& into) {
    return backup({"restore", "--dest", dest.string(), "--key-file", with_key.string(), "--snapshot", snapshot.id,
                   "--into", scratch(into).string()});
  };
  const std::string hint =
      "\\nThe key file %KEY% is most likely not the one these snapshots were made with. The daily backups use the "
      "backup.key in the folder that holds their snapshots folder; a snapshot made with `tavelquorn_backup "
      "snapshot` uses whichever --key-file was given then.";
  const auto with_key = [&](std::string text, const fs::path& k) {
    const size_t at = text.find("%KEY%");
    return text.replace(at, 5, k.string());
  };
  const std::string decrypt =
      "Error: \"restore failed: backup/restore: failed to decrypt a backup blob; wrong key, or the blob is "
      "corrupted/tampered with (authentication failed)";

  // A key written after the snapshot: the hint says so, and that only a
  // copy of an older key could still be the one.
  const fs::path later = keygen("later.key");
  // Written within the snapshot's second: the times cannot tell them apart.
  // The time is set, not left to how fast the machine made the key.
  const std::optional<uint64_t> made_ms = base::parse_date_or_rfc3339(snapshot.created_at);
  ASSERT_TRUE(made_ms) << snapshot.created_at;
  const std::chrono::sys_time<std::chrono::milliseconds> same_second{std::chrono::milliseconds(*made_ms + 500)};
  fs::last_write_time(later, std::chrono::time_point_cast<fs::file_time_type::duration>(
                                 std::chrono::file_clock::from_sys(same_second)));
  EXPECT_EQ(last_line(restore(later, "same-second").err).find("last written at"), std::string::npos);
  const std::chrono::sys_seconds in_2099 = std::chrono::sys_days(std::chrono::year(2099) / 1 / 2) + std::chrono::hours(3);
  fs::last_write_time(later, std::chrono::time_point_cast<fs::file_time_type::duration>(
                                 std::chrono::file_clock::from_sys(in_2099)));
  const ToolRun wrong = restore(later, "wrong-key");
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(last_line(wrong.err), decrypt + with_key(hint, later) +
                                      " This key file was last written at 2099-01-02T03:00:00Z, after the snapshot "
                                      "was taken at " + snapshot.created_at +
                                      ": unless it is a copy of an older key, it is not the key that made it.\"")
      << wrong.err;
  EXPECT_FALSE(fs::exists(scratch("wrong-key")));
  // A key older than the snapshot gets the hint alone.
  const fs::path older = scratch("keys") / "older.key";
  fs::copy_file(later, older);
  fs::last_write_time(older, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  EXPECT_EQ(last_line(restore(older, "older-key").err), decrypt + with_key(hint, older) + "\"");

  // A tampered blob reads as the same authentication failure.
  std::string segment_blob;
  for (const std::string& name : snapshot.blob_refs)
    if (manifest->blobs.at(name).kind == backup::BlobKind::kSegment) segment_blob = name;
  const fs::path blob = dest / "blobs" / segment_blob;
  std::string bytes = text_of(blob);
  bytes[bytes.size() / 2] ^= 0x20;
  std::ofstream(blob, std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_EQ(last_line(restore(key, "tampered").err), decrypt + with_key(hint, key) + "\"");
  EXPECT_FALSE(fs::exists(scratch("tampered")));

  // A manifest cut short, and one whose blob name climbs out of the folder.
  const std::string manifest_text = text_of(dest / "manifest.json");
  std::ofstream(dest / "manifest.json", std::ios::trunc) << manifest_text.substr(0, manifest_text.size() - 40);
  const ToolRun cut = backup({"list", "--dest", dest.string()});
  EXPECT_EQ(cut.exit_code, 1);
  EXPECT_TRUE(cut.out.empty());
  EXPECT_EQ(last_line(cut.err).rfind("Error: Backup(\"" + (dest / "manifest.json").string() +
                                         " exists but doesn't parse as a valid manifest: ",
                                     0),
            0u)
      << cut.err;
  std::string climbing = manifest_text;
  climbing.replace(climbing.rfind("\"" + segment_blob + "\""), segment_blob.size() + 2,
                   "\"../" + segment_blob + "\"");
  std::ofstream(dest / "manifest.json", std::ios::trunc) << climbing;
  const ToolRun dots = restore(key, "dots");
  EXPECT_EQ(dots.exit_code, 1);
  EXPECT_EQ(last_line(dots.err).rfind("Error: \"restore failed: backup/restore: " + (dest / "manifest.json").string() +
                                          " exists but doesn't parse as a valid manifest: invalid value: string "
                                          "\\\"../" + segment_blob + "\\\", expected a blob file name",
                                      0),
            0u)
      << dots.err;
  EXPECT_FALSE(fs::exists(scratch("dots")));
}

// A destination is known by what this computer wrote there, wherever it is
// copied: a copy whose manifest was rolled back to an earlier one, and the
// manifest and blobs of another store's backup put in its place (same key,
// newer snapshot ids), are refused by restore and by the next snapshot, and
// `list` says what does not match. A manifest from before manifests were
// sealed still restores, with a warning.
TEST_F(BackupToolTest, CopiesRolledBackAndBackupsSwappedInAreRefusedAndOldManifestsWarn) {
  ASSERT_NO_FATAL_FAILURE(write_store());
  const fs::path key = keygen("binding.key");
  const fs::path dest = scratch("binding-dest");
  const auto snapshot = [&](const fs::path& from, const fs::path& to) {
    return backup({"snapshot", "--store-dir", from.string(), "--dest", to.string(), "--key-file", key.string()});
  };
  const auto restore = [&](const fs::path& from, const std::string& into) {
    return backup({"restore", "--dest", from.string(), "--key-file", key.string(), "--snapshot", "latest", "--into",
                   scratch(into).string()});
  };
  const auto copy_of_dest = [&](const std::string& name) {
    const fs::path copy = scratch(name);
    fs::copy(dest, copy, fs::copy_options::recursive);
    return copy;
  };
  ASSERT_EQ(snapshot(store(), dest).exit_code, 0);
  const std::string first_manifest = text_of(dest / "manifest.json");
  ASSERT_EQ(snapshot(store(), dest).exit_code, 0);
  auto manifest = backup::read_backup_manifest(dest);
  ASSERT_TRUE(manifest.ok() && manifest->snapshots.size() == 2);
  const std::string newest = manifest->snapshots.back().id;
  // The archive id and seal as the file carries them, beside what readers
  // from before know.
  const json sealed = json::parse(text_of(dest / "manifest.json"));
  EXPECT_TRUE(sealed.contains("seal")) << sealed.dump(2);
  const std::string archive = sealed.value("archive_id", std::string("none"));

  // A copy of the destination, its manifest rolled back to the first one.
  const fs::path rolled = copy_of_dest("binding-rolled");
  std::ofstream(rolled / "manifest.json", std::ios::trunc) << first_manifest;
  const ToolRun from_rolled = restore(rolled, "from-rolled");
  EXPECT_EQ(from_rolled.exit_code, 1) << from_rolled.out;
  EXPECT_NE(last_line(from_rolled.err).find("lists no snapshot as new as " + newest +
                                            ", which this computer wrote to the same archive (" + archive + ")"),
            std::string::npos)
      << from_rolled.err;
  EXPECT_FALSE(fs::exists(scratch("from-rolled")));
  const ToolRun rolled_list = backup({"list", "--dest", rolled.string()});
  EXPECT_EQ(rolled_list.exit_code, 0);
  EXPECT_NE(rolled_list.err.find("warning: the manifest at " + rolled.string() + " lists no snapshot as new as " +
                                 newest),
            std::string::npos)
      << rolled_list.err;
  EXPECT_EQ(snapshot(store(), rolled).exit_code, 1);

  // A manifest written before manifests were sealed: restores, and says what
  // nothing proves; `list` says it too.
  const fs::path old = copy_of_dest("binding-old");
  json old_manifest = json::parse(text_of(old / "manifest.json"));
  for (const char* field : {"key_id", "archive_id", "seal"}) old_manifest.erase(field);
  std::ofstream(old / "manifest.json", std::ios::trunc) << old_manifest.dump(2);
  const std::string unsealed = "warning: the manifest at " + old.string() +
                               " was written before manifests were sealed with the backup key";
  const ToolRun from_old = restore(old, "from-old");
  ASSERT_EQ(from_old.exit_code, 0) << from_old.err;
  EXPECT_NE(from_old.err.find(unsealed), std::string::npos) << from_old.err;
  EXPECT_EQ(from_old.out.rfind("Restored snapshot " + newest + " into ", 0), 0u) << from_old.out;
  EXPECT_NE(backup({"list", "--dest", old.string()}).err.find(unsealed), std::string::npos);
  EXPECT_EQ(restore(dest, "from-sealed").err.find("warning: "), std::string::npos);

  // Another store backed up under the same key, after the destination's own
  // snapshots; then its manifest and blobs put in the destination's place.
  const fs::path other_dest = scratch("binding-other-dest");
  const ToolRun other = snapshot(scratch("from-old"), other_dest);
  ASSERT_EQ(other.exit_code, 0) << other.err;
  auto other_manifest = backup::read_backup_manifest(other_dest);
  ASSERT_TRUE(other_manifest.ok());
  const std::string other_archive =
      json::parse(text_of(other_dest / "manifest.json")).value("archive_id", std::string("none"));
  ASSERT_GT(other_manifest->snapshots.back().id, newest);
  fs::remove_all(dest / "blobs");
  fs::copy(other_dest / "blobs", dest / "blobs", fs::copy_options::recursive);
  fs::copy_file(other_dest / "manifest.json", dest / "manifest.json", fs::copy_options::overwrite_existing);
  const std::string swapped = "belongs to archive " + other_archive +
                              ", but this computer wrote archive " + archive + " there";
  const ToolRun from_swapped = restore(dest, "from-swapped");
  EXPECT_EQ(from_swapped.exit_code, 1) << from_swapped.out;
  EXPECT_NE(last_line(from_swapped.err).find(swapped), std::string::npos) << from_swapped.err;
  EXPECT_FALSE(fs::exists(scratch("from-swapped")));
  EXPECT_NE(backup({"list", "--dest", dest.string()}).err.find(swapped), std::string::npos);
  const ToolRun onto_swapped = snapshot(store(), dest);
  EXPECT_EQ(onto_swapped.exit_code, 1);
  EXPECT_NE(last_line(onto_swapped.err).find(swapped), std::string::npos) << onto_swapped.err;
}

// After the segments are written, a model that does not load or does not
// fit the snapshot ends the restore with its own message, and the restore
// is taken back whole: a folder it made goes, one that was there stays
// empty, and the same command then runs again into it.
TEST_F(BackupToolTest, RestoreThatCannotOpenTheResultLeavesNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(write_store());
  const Snapshotted snapshot = snapshot_of_store("model");
  const fs::path& key = snapshot.key;
  const fs::path& dest = snapshot.dest;
  const fs::path missing_model = scratch("no-model.gguf");
  const fs::path made = scratch("model-restored") / "store";
  const fs::path already_there = scratch("model-restored-empty");
  fs::create_directories(already_there);
  for (const fs::path& into : {made, already_there}) {
    SCOPED_TRACE(into.filename().string());
    const ToolRun unloaded = backup({"restore", "--dest", dest.string(), "--key-file", key.string(), "--snapshot",
                                     "latest", "--into", into.string(), "--model-path", missing_model.string()});
    EXPECT_EQ(unloaded.exit_code, 1);
    const std::string line = last_line(unloaded.err);
    EXPECT_EQ(line.rfind("Error: \"failed to load embedder from " + missing_model.string() + ": ", 0), 0u) << line;
    EXPECT_TRUE(line.ends_with("; the restored files were removed again, so the same restore can run again into " +
                               into.string() + "\""))
        << line;
    EXPECT_NE(unloaded.err.find("[tavelquorn_backup] loading embedder from " + missing_model.string() + "...\n"),
              std::string::npos);
    EXPECT_NE(unloaded.err.find(" segment(s) written; verifying"), std::string::npos) << unloaded.err;
    if (into == made) {
      EXPECT_FALSE(fs::exists(into));
      EXPECT_FALSE(fs::exists(into.parent_path())) << "the folder the restore made for it";
    } else {
      EXPECT_TRUE(fs::is_directory(into));
      EXPECT_TRUE(fs::is_empty(into));
    }
    const ToolRun again = backup({"restore", "--dest", dest.string(), "--key-file", key.string(), "--snapshot",
                                  "latest", "--into", into.string()});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.out.find(" object(s) live, store opened cleanly, not degraded.\n"), std::string::npos)
        << again.out;
  }

  // The model library's own chatter shows only when asked for.
  const auto restore_quietly = [&](const std::string& verbose, const std::string& folder) {
    sandbox_->env()["TAVELQUORN_LLAMA_VERBOSE"] = verbose;
    const ToolRun run = backup({"restore", "--dest", dest.string(), "--key-file", key.string(), "--snapshot",
                                "latest", "--into", scratch(folder).string()});
    sandbox_->env().erase("TAVELQUORN_LLAMA_VERBOSE");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.err;
  };
  EXPECT_NE(restore_quietly("1", "verbose-restored").find("llama_model_loader"), std::string::npos);
  EXPECT_EQ(restore_quietly("true", "quiet-restored").find("llama_model_loader"), std::string::npos);

  const char* demo_env = std::getenv("TQ_DEMO_EMBEDDER");
  const std::string demo = demo_env && *demo_env ? demo_env : TQ_DEMO_EMBEDDER_DEFAULT;
  if (demo.empty() || !fs::exists(demo)) GTEST_SKIP() << "no demo embedder of another width on this machine";
  const fs::path other = scratch("width-restored");
  const ToolRun mismatched = backup({"restore", "--dest", dest.string(), "--key-file", key.string(), "--snapshot",
                                     "latest", "--into", other.string(), "--model-path", demo});
  EXPECT_EQ(mismatched.exit_code, 1);
  const std::string written = "[tavelquorn_backup] ";
  const size_t count_at = mismatched.err.find(written) == std::string::npos
                              ? std::string::npos
                              : mismatched.err.find(" segment(s) written; verifying");
  ASSERT_NE(count_at, std::string::npos) << mismatched.err;
  // A model of another width is named by the snapshot's own model, which
  // the sandbox's configured model path carries.
  const std::string line = last_line(mismatched.err);
  EXPECT_EQ(line.rfind("Error: \"snapshot ", 0), 0u) << mismatched.err;
  EXPECT_NE(line.find(" was written with the embedding model " + fs::weakly_canonical(tiny_embed_model()).string() +
                      ", not with " + demo + ", so the restored store does not open with it; the restored files "
                      "were removed again. Run the restore again with --model-path "),
            std::string::npos)
      << line;
  EXPECT_FALSE(fs::exists(other));
}

// A restore given another model than its snapshot's says which model the
// snapshot needs, by its file when one beside the given model, in the
// models folder, at the configured model path or where the data folder
// noted its model carries its id, and gives the restore that works (run as
// told, it restores), with re-embedding after it for the other model; never
// a re-embedding of the folder it has just removed, nor the same restore
// again. The data folder is elsewhere unless a case says so: one that never
// noted a model.
TEST_F(BackupToolTest, ARestoreGivenAnotherModelNamesTheModelItNeedsAndARestoreThatWorks) {
  ASSERT_NO_FATAL_FAILURE(write_store());
  const Snapshotted snapshot = snapshot_of_store("two-models");
  // A second tiny model of the same shape from another seed: another id.
  const fs::path other_models = scratch("other-models");
  const tq::testing::ProgramRun made = tq::testing::run_program(std::string(TQ_TOOLS_DIR) + "/tq_make_tiny_models",
                                                                 {"--out", other_models.string(), "--seed", "2"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const fs::path other = other_models / "tiny-embed.gguf";
  const fs::path models_folder = sandbox_->root() / "xdg-data/TavelQuorn/models";
  const std::string configured = sandbox_->env()["TAVELQUORN_MODEL_PATH"];
  const struct {
    const char* where;
    fs::path copy;        // where a copy of the snapshot's model is put; empty: none
    bool configured;      // TAVELQUORN_MODEL_PATH names the snapshot's model
    bool noted;           // TAVELQUORN_DIR names the store, which noted the snapshot's model
  } cases[] = {
      {"nowhere", {}, false, false},
      {"beside", other_models / "snapshot-embed.gguf", false, false},
      {"models-folder", models_folder / "kept-embed.gguf", false, false},
      {"configured", {}, true, false},
      {"noted", {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    if (!c.copy.empty()) {
      fs::create_directories(c.copy.parent_path());
      fs::copy_file(tiny_embed_model(), c.copy);
    }
    if (c.configured) {
      sandbox_->env()["TAVELQUORN_MODEL_PATH"] = configured;
    } else {
      sandbox_->env().erase("TAVELQUORN_MODEL_PATH");
    }
    sandbox_->env()["TAVELQUORN_DIR"] = c.noted ? store().string() : scratch("no-data-folder").string();
    const fs::path into = scratch(std::string("two-models-") + c.where) / "store";
    const ToolRun refused = backup({"restore", "--dest", snapshot.dest.string(), "--key-file", snapshot.key.string(),
                                    "--snapshot", "latest", "--into", into.string(), "--model-path", other.string()});
    EXPECT_EQ(refused.exit_code, 1);
    const std::string line = last_line(refused.err);
    const std::string opening = "Error: \"snapshot ";
    ASSERT_EQ(line.rfind(opening, 0), 0u) << refused.err;
    const std::string id = line.substr(opening.size(), line.find(' ', opening.size()) - opening.size());
    const std::optional<fs::path> needed =
        !c.copy.empty()           ? std::optional(fs::weakly_canonical(c.copy))
        : c.configured || c.noted ? std::optional(fs::weakly_canonical(configured))
                                  : std::nullopt;
    const std::string needs =
        needed ? "the embedding model " + needed->string() + ","
               : "another embedding model (id " + line.substr(line.find("(id ") + 4, 32) +
                     ", 64 dimensions), which no model file beside " + other.string() +
                     " or in TavelQuorn's model folders carries,";
    EXPECT_EQ(line, opening + id + " was written with " + needs + " not with " + other.string() +
                        ", so the restored store does not open with it; the restored files were removed again. Run "
                        "the restore again with --model-path " +
                        (needed ? needed->string() : "set to the model file the snapshot was written with") +
                        "; once it has restored, you can move every memory to tiny-embed.gguf with `tavelquorn_reembed " +
                        into.string() + "` and TAVELQUORN_MODEL_PATH set to " + other.string() + ".\"");
    EXPECT_FALSE(fs::exists(into));
    if (needed) {
      const ToolRun again = backup({"restore", "--dest", snapshot.dest.string(), "--key-file", snapshot.key.string(),
                                    "--snapshot", "latest", "--into", into.string(), "--model-path",
                                    needed->string()});
      EXPECT_EQ(again.exit_code, 0) << again.err;
      EXPECT_NE(again.out.find("Restored snapshot " + id + " into " + into.string() + ": "), std::string::npos)
          << again.out;
      EXPECT_NE(again.out.find("store opened cleanly, not degraded"), std::string::npos) << again.out;
    }
    if (!c.copy.empty()) fs::remove(c.copy);
  }
  sandbox_->env()["TAVELQUORN_MODEL_PATH"] = configured;
  sandbox_->env()["TAVELQUORN_DIR"] = store().string();
}

// Reclaims leave the store's segment ids with gaps (a forced roll, then a
// compaction that retires segments and takes ids of its own; rolls at every
// start). A snapshot of such a store, taken by the tool on its own and
// through the daemon, restores every memory of the store, with forgets
// between the reclaims and without.
TEST(BackupAfterReclaim, SnapshotsOfAReclaimedStoreRestoreEveryMemory) {
  struct Case {
    std::string name;
    bool forget_before_each_reclaim;
  };
  for (const Case& c : {Case{"nothing forgotten", false}, Case{"forgets between", true}}) {
    SCOPED_TRACE(c.name);
    DaemonSandbox sandbox;
    {
      DaemonProcess daemon(sandbox);
      ASSERT_TRUE(daemon.wait_until_listening());
      ASSERT_FALSE(call_tool(sandbox, "partition_create", {{"display_name", "Work"}}).is_null());
      for (int i = 0; i < 4; ++i)
        call_tool(sandbox, "remember", {{"text", "the lighthouse log entry number " + std::to_string(i)}});
      call_tool(sandbox, "remember", {{"text", "the sprint ends on Friday"}, {"partition", "Work"}});
      ASSERT_NO_FATAL_FAILURE(stop(daemon));
    }
    for (int round = 0; round < 3; ++round) {
      DaemonProcess daemon(sandbox);
      ASSERT_TRUE(daemon.wait_until_listening());
      if (c.forget_before_each_reclaim) {
        const json gone =
            call_tool(sandbox, "remember", {{"text", "a passing thought number " + std::to_string(round)}});
        ASSERT_TRUE(call_tool(sandbox, "forget", {{"key", gone.value("key", std::string())}}).is_object());
      }
      const ToolRun reclaimed =
          run_program(sandbox, "tavelquorn_admin", {"reclaim", "--store-dir", sandbox.data_dir().string()});
      ASSERT_EQ(reclaimed.exit_code, 0) << reclaimed.err << reclaimed.out;
      ASSERT_NO_FATAL_FAILURE(stop(daemon));
    }
    const std::vector<uint64_t> ids = segment_ids(sandbox.data_dir());
    ASSERT_FALSE(ids.empty());
    EXPECT_LT(ids.size(), ids.back() - ids.front() + 1) << "the reclaims left no gap: " << shown_ids(ids);

    std::vector<std::string> stored;
    {
      DaemonProcess daemon(sandbox);
      ASSERT_TRUE(daemon.wait_until_listening());
      stored = listed_memories(sandbox);
      ASSERT_NO_FATAL_FAILURE(stop(daemon));
    }
    ASSERT_GE(stored.size(), 5u);

    const fs::path key = sandbox.root() / "keys" / "reclaimed.key";
    ASSERT_EQ(run_backup(sandbox, {"keygen", key.string()}).exit_code, 0);
    const fs::path dest = sandbox.root() / "reclaimed-dest";
    const auto snapshot_and_restore = [&](const std::string& into_name) {
      const ToolRun taken = run_backup(sandbox, {"snapshot", "--store-dir", sandbox.data_dir().string(), "--dest",
                                                 dest.string(), "--key-file", key.string()});
      ASSERT_EQ(taken.exit_code, 0) << taken.err;
      DaemonSandbox restored_home;
      const ToolRun restored = run_backup(sandbox, {"restore", "--dest", dest.string(), "--key-file", key.string(),
                                                    "--snapshot", "latest", "--into",
                                                    restored_home.data_dir().string()});
      ASSERT_EQ(restored.exit_code, 0) << into_name << " of " << shown_ids(segment_ids(sandbox.data_dir())) << ": "
                                       << restored.err;
      DaemonProcess daemon(restored_home);
      ASSERT_TRUE(daemon.wait_until_listening());
      EXPECT_EQ(listed_memories(restored_home), stored) << into_name;
      ASSERT_NO_FATAL_FAILURE(stop(daemon));
    };
    ASSERT_NO_FATAL_FAILURE(snapshot_and_restore("the tool's own snapshot"));
    {
      DaemonProcess daemon(sandbox);
      ASSERT_TRUE(daemon.wait_until_listening());
      const ToolRun reclaimed =
          run_program(sandbox, "tavelquorn_admin", {"reclaim", "--store-dir", sandbox.data_dir().string()});
      ASSERT_EQ(reclaimed.exit_code, 0) << reclaimed.err << reclaimed.out;
      DaemonSandbox restored_home;
      const ToolRun taken = run_backup(sandbox, {"snapshot", "--store-dir", sandbox.data_dir().string(), "--dest",
                                                 dest.string(), "--key-file", key.string()});
      ASSERT_EQ(taken.exit_code, 0) << taken.err;
      EXPECT_NE(taken.out.find("(via the resident daemon)"), std::string::npos) << taken.out;
      ASSERT_NO_FATAL_FAILURE(stop(daemon));
      const ToolRun restored = run_backup(sandbox, {"restore", "--dest", dest.string(), "--key-file", key.string(),
                                                    "--snapshot", "latest", "--into",
                                                    restored_home.data_dir().string()});
      ASSERT_EQ(restored.exit_code, 0) << "the daemon's snapshot of " << shown_ids(segment_ids(sandbox.data_dir()))
                                       << ": " << restored.err;
      DaemonProcess restored_daemon(restored_home);
      ASSERT_TRUE(restored_daemon.wait_until_listening());
      EXPECT_EQ(listed_memories(restored_home), stored);
      ASSERT_NO_FATAL_FAILURE(stop(restored_daemon));
    }

    // The same snapshot with one of its segments left out, in a manifest of
    // the form written before manifests were sealed (which nothing stops
    // being edited), is still refused: the checkpoint names the segment.
    json manifest = json::parse(text_of(dest / "manifest.json"));
    for (const char* field : {"key_id", "archive_id", "seal"}) manifest.erase(field);
    json& refs = manifest["snapshots"].back()["blob_refs"];
    std::string dropped;
    for (auto it = refs.begin(); it != refs.end(); ++it) {
      if (it->get<std::string>().rfind("seg-", 0) != 0) continue;
      dropped = it->get<std::string>();
      refs.erase(it);
      break;
    }
    ASSERT_FALSE(dropped.empty());
    const fs::path edited = sandbox.root() / "edited-dest";
    fs::create_directories(edited);
    fs::copy(dest / "blobs", edited / "blobs", fs::copy_options::recursive);
    std::ofstream(edited / "manifest.json") << manifest.dump(2);
    const std::string missing = std::to_string(std::stoull(dropped.substr(4, dropped.find('-', 4) - 4)));
    const fs::path refused_into = sandbox.root() / "refused-restore";
    const ToolRun refused = run_backup(sandbox, {"restore", "--dest", edited.string(), "--key-file", key.string(),
                                                 "--snapshot", "latest", "--into", refused_into.string()});
    EXPECT_EQ(refused.exit_code, 1);
    // Where compaction outputs are among the segments, their own check
    // against the checkpoint comes first and finds the same gap.
    const std::string line = last_line(refused.err);
    EXPECT_TRUE(line.find("the snapshot's checkpoint lists segment " + missing +
                          " as live, but the restored set holds no segment " + missing) != std::string::npos ||
                line.find("whose manifest claims segment " + missing + " is live, but it no longer exists") !=
                    std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(refused_into));
  }
}

// The texts read from one connector, as the daemon lists them, joined.
std::string connector_texts(const json& listed, const std::string& connector) {
  std::string texts;
  for (const json& memory : listed.value("memories", json::array()))
    if (memory.value("connector_id", std::string()) == connector) texts += memory.value("text", std::string()) + "\n";
  return texts;
}

// A restore done as the backup folder's README says brings the folder
// connections back: the daemon on the restored folder watches the
// connected folder, so a file changed and a file deleted after the
// restore are reflected, and the summary says what no snapshot holds.
TEST(BackupOfConnectedFolders, TheRestoredDaemonWatchesTheConnectedFolders) {
  DaemonSandbox sandbox;
  const fs::path notes = sandbox.root() / "notes";
  fs::create_directories(notes);
  std::ofstream(notes / "ferry.md") << "the ferry leaves at nine\n";
  std::ofstream(notes / "harbour.md") << "the harbour closes at six\n";
  daemon::ConnectorEntry entry;
  entry.connector_id = "notes";
  entry.root = notes.string();
  fs::create_directories(sandbox.data_dir());
  ASSERT_TRUE(daemon::save_connector_registry({entry}, sandbox.data_dir(), store::FileSystem::real()).ok());
  const json list_all = {{"limit", 50}, {"partition", "all"}};
  const auto read_both = [&](const json& listed) {
    const std::string texts = connector_texts(listed, "notes");
    return texts.find("ferry leaves at nine") != std::string::npos &&
           texts.find("harbour closes at six") != std::string::npos;
  };
  {
    DaemonProcess daemon(sandbox);
    ASSERT_TRUE(daemon.wait_until_listening());
    ASSERT_TRUE(read_both(call_tool_until(sandbox, "list_memories", list_all, read_both)));
    ASSERT_NO_FATAL_FAILURE(stop(daemon));
  }

  const fs::path key = sandbox.root() / "keys" / "folders.key";
  ASSERT_EQ(run_backup(sandbox, {"keygen", key.string()}).exit_code, 0);
  const fs::path dest = sandbox.root() / "folders-dest";
  const ToolRun taken = run_backup(sandbox, {"snapshot", "--store-dir", sandbox.data_dir().string(), "--dest",
                                             dest.string(), "--key-file", key.string()});
  ASSERT_EQ(taken.exit_code, 0) << taken.err;
  DaemonSandbox restored_home;
  const std::string into = restored_home.data_dir().string();
  const ToolRun restored = run_backup(sandbox, {"restore", "--dest", dest.string(), "--key-file", key.string(),
                                                "--snapshot", "latest", "--into", into});
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_NE(restored.out.find("\nFolder connections: 1 restored (connectors.json); once this folder is in place of "
                              "the old data folder, TavelQuorn watches those folders again"),
            std::string::npos)
      << restored.out;
  EXPECT_NE(restored.out.find("\nLeft behind, as by every snapshot: the usage log (usage.sqlite3), a record of past "
                              "tool calls rather than a setting: if the old data folder still exists, copy it into " +
                              into + " before moving that into place; otherwise the usage figures start afresh."),
            std::string::npos)
      << restored.out;

  DaemonProcess daemon(restored_home);
  ASSERT_TRUE(daemon.wait_until_listening());
  // The watcher reads and settles files at its own pace: a generous bound.
  constexpr int kAttempts = 900;
  ASSERT_TRUE(read_both(call_tool_until(restored_home, "list_memories", list_all, read_both, kAttempts)));
  std::ofstream(notes / "ferry.md", std::ios::trunc) << "the ferry leaves at ten\n";
  fs::remove(notes / "harbour.md");
  const auto followed = [&](const json& listed) {
    const std::string texts = connector_texts(listed, "notes");
    return texts.find("ferry leaves at ten") != std::string::npos && texts.find("at nine") == std::string::npos &&
           texts.find("harbour") == std::string::npos;
  };
  EXPECT_TRUE(followed(call_tool_until(restored_home, "list_memories", list_all, followed, kAttempts)));
  ASSERT_NO_FATAL_FAILURE(stop(daemon));
}

// A store written with one model while AI clients' daemons run another
// (the model.gguf beside the programs links it), with every command run
// without TAVELQUORN_MODEL_PATH, as the README's and a client's are. The
// snapshot of the stopped store opens it with the model its note names,
// and refuses naming --model-path where no file carries it; the restore
// that succeeds with the store's own model says which model the clients'
// daemon runs and what to do, and the advice followed as written leaves a
// store that daemon serves.
TEST(BackupOfAnotherModel, SnapshotAndRestoreNameTheModelTheClientsRun) {
  DaemonSandbox sandbox;
  {
    DaemonProcess daemon(sandbox);
    ASSERT_TRUE(daemon.wait_until_listening());
    call_tool(sandbox, "remember", {{"text", "the ferry leaves at nine"}});
    ASSERT_NO_FATAL_FAILURE(stop(daemon));
  }
  const fs::path written_with = fs::weakly_canonical(sandbox.env()["TAVELQUORN_MODEL_PATH"]);
  const fs::path other_models = sandbox.root() / "other-models";
  const tq::testing::ProgramRun made = tq::testing::run_program(std::string(TQ_TOOLS_DIR) + "/tq_make_tiny_models",
                                                                 {"--out", other_models.string(), "--seed", "2"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const fs::path clients = fs::weakly_canonical(other_models / "tiny-embed.gguf");
  const fs::path link = sandbox.install_dir() / "model.gguf";
  fs::create_symlink(clients, link);
  sandbox.env().erase("TAVELQUORN_MODEL_PATH");
  const std::string data = sandbox.data_dir().string();

  const fs::path key = sandbox.root() / "keys" / "models.key";
  ASSERT_EQ(run_backup(sandbox, {"keygen", key.string()}).exit_code, 0);
  const fs::path dest = sandbox.root() / "models-dest";
  const std::vector<std::string> snapshot = {"snapshot", "--store-dir", data, "--dest", dest.string(), "--key-file",
                                             key.string()};
  const ToolRun taken = run_backup(sandbox, snapshot);
  ASSERT_EQ(taken.exit_code, 0) << taken.err;
  EXPECT_NE(taken.err.find("[tavelquorn_backup] " + data + " was written with " + written_with.string() +
                           ", not with " + link.string() + "; opening it with " + written_with.string() + "\n"),
            std::string::npos)
      << taken.err;
  std::vector<std::string> given = snapshot;
  given.insert(given.end(), {"--model-path", link.string()});
  const ToolRun wrong = run_backup(sandbox, given);
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(last_line(wrong.err), "Error: \"" + data + " was written with the embedding model " +
                                      written_with.string() + ", not with " + link.string() +
                                      "; run the snapshot again with --model-path " + written_with.string() + "\"");
  // Without the store's note nothing where the daemon looks carries it.
  const fs::path note = sandbox.data_dir() / ".tavelquorn.model";
  fs::rename(note, sandbox.root() / "note-aside");
  const ToolRun unknown = run_backup(sandbox, snapshot);
  fs::rename(sandbox.root() / "note-aside", note);
  EXPECT_EQ(unknown.exit_code, 1);
  const std::string unknown_line = last_line(unknown.err);
  EXPECT_EQ(unknown_line.rfind("Error: \"" + data + " was written with another embedding model (id ", 0), 0u)
      << unknown.err;
  EXPECT_TRUE(unknown_line.ends_with(", 64 dimensions), which no model file beside " + link.string() +
                                     " or in TavelQuorn's model folders carries, not with " + link.string() +
                                     "; run the snapshot again with --model-path set to the model file the store was "
                                     "written with\""))
      << unknown.err;
  EXPECT_EQ(unknown.err.find("tavelquorn_reembed"), std::string::npos) << unknown.err;

  // The README's restore with the clients' model.gguf is refused naming
  // the snapshot's model; with that one it restores and says so.
  DaemonSandbox restored_home;
  const std::string into = restored_home.data_dir().string();
  const std::vector<std::string> restore = {"restore", "--dest", dest.string(), "--key-file", key.string(),
                                            "--snapshot", "latest", "--into", into, "--model-path"};
  std::vector<std::string> with_link = restore;
  with_link.push_back(link.string());
  const ToolRun refused = run_backup(sandbox, with_link);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Run the restore again with --model-path " + written_with.string() + ";"),
            std::string::npos)
      << refused.err;
  std::vector<std::string> with_own = restore;
  with_own.push_back(written_with.string());
  const ToolRun restored = run_backup(sandbox, with_own);
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_NE(restored.out.find("\nModel: a daemon that an AI client starts runs with " + clients.string() +
                              " (linked as " + link.string() + "), not with " + written_with.string() +
                              ", which this snapshot was written with, so it refuses " + into +
                              " once that is in place of the data folder. Record " + written_with.string() +
                              " there by running `TAVELQUORN_MODEL_PATH=" + written_with.string() +
                              " scripts/install` in TavelQuorn's source folder. Or move every memory to model.gguf "
                              "with `tavelquorn_reembed " + into + "` and TAVELQUORN_MODEL_PATH set to " +
                              link.string() + ".\n"),
            std::string::npos)
      << restored.out;

  // The re-embed as written; then a daemon started as an AI client starts
  // it, on the clients' model.gguf, serves the restored memory.
  sandbox.env()["TAVELQUORN_MODEL_PATH"] = link.string();
  const ToolRun reembedded = run_program(sandbox, "tavelquorn_reembed", {into});
  sandbox.env().erase("TAVELQUORN_MODEL_PATH");
  ASSERT_EQ(reembedded.exit_code, 0) << reembedded.err;
  fs::create_symlink(clients, restored_home.install_dir() / "model.gguf");
  restored_home.env().erase("TAVELQUORN_MODEL_PATH");
  {
    DaemonProcess daemon(restored_home);
    ASSERT_TRUE(daemon.wait_until_listening());
    EXPECT_NE(listed_memories(restored_home).front().find("the ferry leaves at nine"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(stop(daemon));
  }

  // Once the clients run the snapshot's model, as the install records it,
  // a restore says nothing of models.
  fs::remove(link);
  fs::create_symlink(written_with, link);
  std::vector<std::string> again = with_own;
  again[8] = (sandbox.root() / "restored-again").string();
  const ToolRun quiet = run_backup(sandbox, again);
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.out.find("Model:"), std::string::npos) << quiet.out;
}

// The relay client of a sandbox, running until the test ends it.
class RelayClientRun {
 public:
  RelayClientRun(DaemonSandbox& sandbox, relay::standin::RelayStandin& relay) {
    std::map<std::string, std::string> env = sandbox.env();
    env["TAVELQUORN_RELAY_URL"] = relay.url("/device");
    env["TAVELQUORN_RELAY_AUTH"] = "device";
    env["SSL_CERT_FILE"] = relay.ca_file().string();
    env["TAVELQUORN_ACCOUNT_DIR"] = (sandbox.root() / "account").string();
    std::vector<std::string> list;
    for (const auto& [name, value] : env) list.push_back(name + "=" + value);
    platform::SpawnOptions options;
    options.program = sandbox.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_relay_client");
    options.env = list;
    options.stdin_redirect = platform::StdioRedirect::null();
    options.stdout_redirect = platform::StdioRedirect::null();
    options.stderr_redirect = platform::StdioRedirect::to_file(sandbox.root() / "relay-client.stderr");
    auto spawned = platform::spawn_process(options);
    EXPECT_TRUE(spawned.ok());
    if (spawned.ok()) child_.emplace(std::move(spawned).value());
  }
  ~RelayClientRun() {
    if (child_) (void)child_->terminate(std::chrono::seconds(5));
  }

 private:
  std::optional<platform::ChildProcess> child_;
};

// A file's bytes, or a folder's file names each with its bytes.
std::string contents_of(const fs::path& path) {
  if (!fs::is_directory(path)) return text_of(path);
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(path)) files[entry.path().filename().string()] = text_of(entry.path());
  std::string text;
  for (const auto& [name, bytes] : files) text += name + "\n" + bytes + "\n";
  return text;
}

// The device id the relay connection `index` presented; empty until it is
// open.
std::string relay_device_id(const json& connections, size_t index) {
  if (index >= connections.size() || connections[index].value("open", false) != true) return "";
  for (const json& header : connections[index].value("headers", json::array()))
    if (header.size() == 2 && header[0].get<std::string>() == "X-TavelQuorn-Device-Id") return header[1];
  return "";
}

// Settings set through the programs a person uses (the reasoning tier
// and a client token through the admin tool, the relay client run once), snapshotted through the daemon as the daily backup
// is, and restored as the backup folder's README says: the restored
// folder holds every setting of the original, the relay sees the same
// device from it, and the summary names what stayed behind.
TEST(BackupOfSettings, ARestoreKeepsThePersonsSettingsAndThisComputersRelayDevice) {
  DaemonSandbox sandbox;
  relay::standin::RelayStandin relay;
  std::string device;
  {
    DaemonProcess daemon(sandbox);
    ASSERT_TRUE(daemon.wait_until_listening());
    call_tool(sandbox, "remember", {{"text", "the ferry leaves at nine"}});
    const ToolRun tier =
        run_program(sandbox, "tavelquorn_admin", {"reasoning", "set-tier", "off", "--store-dir", sandbox.data_dir().string()});
    ASSERT_EQ(tier.exit_code, 0) << tier.err << tier.out;
    const ToolRun token = run_program(sandbox, "tavelquorn_admin",
                                      {"setup", "tokens", "--mint", "notes-app", "--store-dir", sandbox.data_dir().string()});
    ASSERT_EQ(token.exit_code, 0) << token.err << token.out;
    {
      RelayClientRun client(sandbox, relay);
      ASSERT_TRUE(relay.wait_until([&](const json& c) { return !(device = relay_device_id(c, 0)).empty(); }))
          << text_of(sandbox.root() / "relay-client.stderr");
      // The remote assistant's first message completes the pairing.
      relay.send(0, initialize_request(1, "chatgpt"));
      ASSERT_TRUE(relay.wait_until(
          [](const json& c) {
            for (const json& text : c[0]["received"])
              if (json::parse(text.get<std::string>(), nullptr, false).value("id", json()) == 1) return true;
            return false;
          },
          std::chrono::seconds(90)))
          << text_of(sandbox.root() / "relay-client.stderr");
    }
    ASSERT_NO_FATAL_FAILURE(stop(daemon));
  }
  const fs::path original = sandbox.data_dir();
  // What the Account page and `tavelquorn_account relay-allow` and
  // `relay-disconnect` record for two remote assistants.
  ASSERT_TRUE(state::allow_relay_grant_writing(original, "grant-that-writes", {}).ok());
  ASSERT_TRUE(state::mark_relay_grant_disconnected(original, "grant-shut-out").ok());
  // What the tray records as a vault is added and once it asked its
  // first-run question.
  ASSERT_TRUE(base::write_file_atomic(original / "last_vault_partition", "Work").ok());
  ASSERT_TRUE(base::write_file_atomic(original / "first_run_folder_prompt_shown", "1798500000").ok());
  for (const backup::StoreFolderFile& carried : backup::kCarriedSettingsFiles)
    ASSERT_TRUE(fs::exists(original / carried.name)) << carried.name << " was not set by the steps above";

  // The daily backup's folder, snapshotted through the daemon.
  const fs::path backups = sandbox.root() / "backups";
  const fs::path key = backups / "backup.key";
  ASSERT_EQ(run_backup(sandbox, {"keygen", key.string()}).exit_code, 0);
  {
    DaemonProcess daemon(sandbox);
    ASSERT_TRUE(daemon.wait_until_listening());
    const ToolRun taken = run_backup(sandbox, {"snapshot", "--dest", (backups / "snapshots").string(), "--key-file",
                                               key.string()});
    ASSERT_EQ(taken.exit_code, 0) << taken.err;
    EXPECT_NE(taken.out.find("(via the resident daemon)"), std::string::npos) << taken.out;
    ASSERT_NO_FATAL_FAILURE(stop(daemon));
  }

  DaemonSandbox restored_home;
  const std::string into = restored_home.data_dir().string();
  const ToolRun restored =
      run_backup(sandbox, {"restore", "--dest", (backups / "snapshots").string(), "--key-file", key.string(),
                           "--snapshot", "latest", "--into", into, "--model-path", sandbox.env()["TAVELQUORN_MODEL_PATH"]});
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  for (const backup::StoreFolderFile& carried : backup::kCarriedSettingsFiles)
    EXPECT_EQ(contents_of(restored_home.data_dir() / carried.name), contents_of(original / carried.name))
        << carried.name;
  EXPECT_EQ(state::relay_grant_write_partitions(restored_home.data_dir(), "grant-that-writes"),
            std::vector<std::string>());
  EXPECT_TRUE(state::relay_grant_disconnected(restored_home.data_dir(), "grant-shut-out"));
  EXPECT_NE(restored.out.find("\nSettings: restored as the snapshot holds them: the reasoning settings "
                              "(reasoning_settings.json); the client approvals and client tokens "
                              "(client_identity.json); this computer's relay device (relay_identity.json); what each "
                              "remote assistant may do here (relay_grants); the partition the tray offers for a new "
                              "vault (last_vault_partition) and that the tray's first-run question was answered "
                              "(first_run_folder_prompt_shown). A remote assistant paired with this computer reaches "
                              "the restored folder without pairing again;"),
            std::string::npos)
      << restored.out;
  // Every file left behind is named with what it holds (the usage log's
  // sentence: TheRestoredDaemonWatchesTheConnectedFolders).
  for (const backup::StoreFolderFile& left : backup::kLeftBehindFiles)
    EXPECT_NE(restored.out.find(std::string(left.what) + " (" + std::string(left.name) + ")"), std::string::npos)
        << left.name;

  // The same snapshot as a TavelQuorn from before snapshots carried
  // settings wrote it: it restores, and the summary says what to copy.
  const fs::path older = sandbox.root() / "older-snapshots";
  fs::create_directories(older);
  fs::copy(backups / "snapshots" / "blobs", older / "blobs", fs::copy_options::recursive);
  json manifest = json::parse(text_of(backups / "snapshots" / "manifest.json"));
  manifest["snapshots"].back().erase("settings");
  std::ofstream(older / "manifest.json") << manifest.dump(2);
  const fs::path older_into = sandbox.root() / "older-restore";
  const ToolRun restored_older =
      run_backup(sandbox, {"restore", "--dest", older.string(), "--key-file", key.string(), "--snapshot", "latest",
                           "--into", older_into.string()});
  ASSERT_EQ(restored_older.exit_code, 0) << restored_older.err;
  EXPECT_NE(restored_older.out.find("\nSettings: none restored: this snapshot does not hold them (an older TavelQuorn "
                                    "wrote it). If the old data folder still exists, copy its reasoning_settings.json, "
                                    "client_identity.json, relay_identity.json, relay_grants, last_vault_partition and "
                                    "first_run_folder_prompt_shown into " +
                                    older_into.string() + " before moving it into place;"),
            std::string::npos)
      << restored_older.out;
  for (const backup::StoreFolderFile& carried : backup::kCarriedSettingsFiles)
    EXPECT_FALSE(fs::exists(older_into / carried.name)) << carried.name;

  // The restored folder in use: the tier the person chose, and the relay
  // sees the device it paired with, not a new one.
  DaemonProcess daemon(restored_home);
  ASSERT_TRUE(daemon.wait_until_listening());
  const json diagnostics = call_tool(restored_home, "diagnostics", json::object());
  EXPECT_NE(diagnostics.dump().find("explicit override in reasoning_settings.json (reasoning_tier=\\\"off\\\")"),
            std::string::npos)
      << diagnostics.dump().substr(0, 3000);
  std::string restored_device;
  {
    RelayClientRun client(restored_home, relay);
    ASSERT_TRUE(relay.wait_until([&](const json& c) { return !(restored_device = relay_device_id(c, 1)).empty(); }))
        << text_of(restored_home.root() / "relay-client.stderr");
  }
  EXPECT_EQ(restored_device, device);
  ASSERT_NO_FATAL_FAILURE(stop(daemon));
}

// A daemon that answers on the store's socket but fails somewhere is never
// taken for an absent one: the tool stops with the failure and does not
// open the store behind it.
TEST_F(BackupToolTest, ADaemonThatFailsIsReportedWithoutFallingBack) {
  ASSERT_NO_FATAL_FAILURE(write_store());
  const fs::path key = keygen("standin.key");
  const fs::path endpoint = endpoint_of(*sandbox_);
  const std::string prefix = "Error: \"a TavelQuorn daemon appears to be running for " + store().string() +
                             ", but the backup_snapshot admin call to it failed: ";
  struct Case {
    std::string mode;
    std::string failure_begins;
  };
  const std::vector<Case> cases = {
      {"store", "couldn't parse the daemon's backup_snapshot result: missing field `snapshot_id`\""},
      {"diagnostics-error", "cannot confirm the resident daemon is actually serving " + store().string() +
                                "; its diagnostics call failed ("},
      {"no-store-dir", ""},
  };
  for (const Case& c : cases) {
    platform::SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {(fs::path(TQ_STANDIN_DIR) / "maintenance_standin.py").string(), endpoint.string(), c.mode, platform::canonical_path(store()).value().string(),
                    (sandbox_->root() / "standin.log").string()};
    options.stdout_redirect = platform::StdioRedirect::pipe();
    auto standin = platform::spawn_process(options);
    ASSERT_TRUE(standin.ok());
    char ready[6] = {};
    ASSERT_EQ(::read(standin.value().stdout_pipe().get(), ready, 5), 5);
    const fs::path dest = scratch("standin-" + c.mode);
    const ToolRun run = backup({"snapshot", "--store-dir", store().string(), "--dest", dest.string(), "--key-file",
                                key.string()});
    (void)standin.value().terminate(std::chrono::seconds(5));
    fs::remove(endpoint);
    EXPECT_EQ(run.exit_code, 1) << c.mode;
    EXPECT_EQ(last_line(run.err).rfind(prefix + c.failure_begins, 0), 0u) << c.mode << ": " << run.err;
    EXPECT_EQ(run.err.find("loading embedder"), std::string::npos) << c.mode;
    EXPECT_FALSE(fs::exists(dest)) << c.mode;
  }
}

}  // namespace
}  // namespace tq::daemon::testing
