// The uninstaller as the tray, the admin tool and a user run it: the built
// program beside the real daemon in a sandboxed installation, with a home
// folder whose AI clients' files are shaped like the real ones; and the
// daemon stop on its own, with short waits, against holders that are and
// are not programs of the installation.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_home.h"
#include "common/run_program.h"
#include "common/scoped_env.h"
#include "daemon_client/daemon_stop.h"
#include "daemon_process.h"
#include "platform/child_process.h"
#include "platform/file_lock.h"
#include "platform/runtime_record.h"
#include "platform/store_naming.h"
#include "store/store_lock.h"

namespace tq::client_config::testing {

using daemon_client::StopOptions;
using daemon_client::stop_resident_daemon;
namespace {

using daemon::testing::DaemonProcess;
using daemon::testing::DaemonSandbox;
using Clock = std::chrono::steady_clock;

bool store_locked(const fs::path& store) { return store::is_store_locked(store, store::FileSystem::real()); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class UninstallToolTest : public ::testing::Test {
 protected:
  UninstallToolTest() {
    program_ = sandbox_.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_uninstall");
    fs::create_directories(sandbox_.data_dir());
  }

  tq::testing::ProgramRun uninstall(std::vector<std::string> args) {
    return tq::testing::run_program(program_.string(), args, 1 << 20, sandbox_.env_list());
  }
  fs::path home() const { return sandbox_.root() / "home"; }
  // The person's own folder, which every program finds under HOME whatever
  // the shell's XDG_DATA_HOME (the sandbox moves it).
  fs::path own_folder() const { return home() / ".local" / "share" / "TavelQuorn"; }
  fs::path config_home() const { return sandbox_.root() / "xdg-config"; }

  DaemonSandbox sandbox_;
  fs::path program_;
};

TEST_F(UninstallToolTest, CommandLineRefusalsHelpAndPurge) {
  const tq::testing::ProgramRun help = uninstall({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage:\n  tavelquorn_uninstall [--store-dir <dir>] [--purge]\n")) << help.out;
  // The help names what calls the stop on this desktop, in its words.
  EXPECT_TRUE(contains(help.out,
                       "This is what the tray's Restart TavelQuorn item and\n`tavelquorn_admin daemon restart` call"))
      << help.out;
  for (const char* elsewhere : {"Windows", "PrepareToInstall", "/Applications", "application bundle"}) {
    EXPECT_FALSE(contains(help.out, elsewhere)) << elsewhere;
  }
  EXPECT_TRUE(help.err.empty());

  struct Refusal {
    std::vector<std::string> args;
    std::string error_line;
  };
  const std::vector<Refusal> refusals = {
      {{"--stop-daemon-only", "--help"}, "Error: \"unrecognized argument \\\"--help\\\"\"\n"},
      {{"--store-dir"}, "Error: \"--store-dir requires a value\"\n"},
      {{"--app-bundle-path"}, "Error: \"--app-bundle-path requires a value\"\n"},
      {{"--claude-desktop-config-path"}, "Error: \"--claude-desktop-config-path requires a value\"\n"},
      {{"tab\there"}, "Error: \"unrecognized argument \\\"tab\\\\there\\\"\"\n"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.args.front());
    const tq::testing::ProgramRun run = uninstall(r.args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.err.starts_with("Usage:\n")) << run.err;
    EXPECT_TRUE(run.err.ends_with(r.error_line)) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }

  const tq::testing::ProgramRun purge = uninstall({"--purge", "--store-dir", sandbox_.data_dir().string()});
  EXPECT_EQ(purge.exit_code, 1);
  EXPECT_TRUE(purge.err.starts_with("`--purge` is not supported in this build: ")) << purge.err;
  EXPECT_TRUE(purge.out.empty());

  // A value is the next argument whatever it looks like.
  const tq::testing::ProgramRun odd = uninstall({"--stop-daemon-only", "--purge", "--store-dir", "--purge"});
  EXPECT_EQ(odd.exit_code, 0) << odd.err;
  EXPECT_EQ(odd.out, "Stopping the TavelQuorn daemon (if running)...\n  nothing appears to be running for --purge.\n");
}

// A home folder with this system's entry in every client's file beside the
// user's own servers, and the Claude Code plugin with a file of the user's.
// The entries serve a store of their own, which the farewell names too.
TEST_F(UninstallToolTest, FullRunRemovesOnlyOurEntriesFromEveryClientFile) {
  const std::string ours = (sandbox_.install_dir() / "tavelquorn" / "tavelquorn_stdio").string();
  const fs::path served = sandbox_.root() / "served-store";
  write_text(served / "0001.tqseg", "a segment");
  const std::string entry = "{\"command\": \"" + ours + "\", \"env\": {\"TAVELQUORN_DIR\": \"" + served.string() +
                            "\", \"TAVELQUORN_CLIENT_TOKEN\": \"tqct_x\"}}";
  const std::string json_file = "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"github\": {\"command\": "
                                "\"npx\"},\n    \"tavelquorn\": " + entry + "\n  }\n}";
  const std::vector<fs::path> json_files = {
      config_home() / "Claude" / "claude_desktop_config.json",
      home() / ".cursor" / "mcp.json",
      home() / ".codeium" / "windsurf" / "mcp_config.json",
      home() / ".cline" / "data" / "settings" / "cline_mcp_settings.json",
      config_home() / "Code" / "User" / "globalStorage" / "saoudrizwan.claude-dev" / "settings" /
          "cline_mcp_settings.json",
      home() / ".gemini" / "settings.json",
      home() / ".gemini" / "config" / "mcp_config.json",
  };
  for (const fs::path& file : json_files) write_text(file, json_file);
  const fs::path codex = home() / ".codex" / "config.toml";
  const std::string codex_before = "# mine\n[mcp_servers.fetch]\ncommand = \"uvx\"\n";
  write_text(codex, codex_before + "\n[mcp_servers.tavelquorn]\ncommand = \"" + ours + "\"\n");
  // A file of another shape stays as it is.
  const fs::path devin = config_home() / "devin" / "mcp_config.json";
  const std::string foreign = R"({"mcpServers": {"tavelquorn": {"command": "npx", "args": ["tavelquorn"]}}})";
  write_text(devin, foreign);
  const fs::path plugin = home() / ".claude" / "skills" / "tavelquorn";
  write_text(plugin / ".tavelquorn-managed", "ours\n");
  write_text(plugin / ".mcp.json", "{\"mcpServers\": {\"tavelquorn\": " + entry + "}}\n");
  write_text(plugin / "hooks" / "hooks.json", "{}\n");
  write_text(plugin / "hooks" / "mine.sh", "echo mine\n");

  const tq::testing::ProgramRun run = uninstall({"--store-dir", sandbox_.data_dir().string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string expected_json = R"({"theme": "dark", "mcpServers": {"github": {"command": "npx"}}})";
  for (const fs::path& file : json_files) {
    SCOPED_TRACE(file.string());
    const OracleView view = oracle("json", json_file, file);
    ASSERT_TRUE(view.parsed_ok) << view.error;
    EXPECT_EQ(view.parsed, nlohmann::json::parse(expected_json));
  }
  EXPECT_EQ(file_text(codex), codex_before);
  EXPECT_EQ(file_text(devin), foreign);
  EXPECT_EQ(file_text(plugin / "hooks" / "mine.sh"), "echo mine\n");
  EXPECT_FALSE(fs::exists(plugin / ".tavelquorn-managed"));
  EXPECT_FALSE(fs::exists(plugin / ".mcp.json"));

  const std::string store = sandbox_.data_dir().string();
  const std::string expected =
      "Stopping the TavelQuorn daemon (if running)...\n"
      "  nothing appears to be running for " + store + ".\n"
      "Removing the Claude Desktop configuration entry...\n"
      "  removed.\n"
      "Removing the Cursor and Claude Code setup entries...\n"
      "  removed the Cursor entry.\n"
      "  removed the Devin Desktop (formerly Windsurf) entry in " + json_files[2].string() + ".\n"
      "  a `tavelquorn` entry in " + devin.string() + " doesn't match the shape setup writes; left it alone.\n"
      "  removed the Cline entry in " + json_files[3].string() + ".\n"
      "  removed the Cline entry in " + json_files[4].string() + ".\n"
      "  removed the Gemini CLI entry in " + json_files[5].string() + ".\n"
      "  removed the Codex CLI entry in " + codex.string() + ".\n"
      "  removed the Antigravity entry in " + json_files[6].string() + ".\n"
      "  removed the Claude Code plugin.\n"
      "Removing the installed application...\n"
      "  no programs installed for this user at " + (home() / ".local" / "lib" / "tavelquorn").string() +
      "; nothing to remove.\n"
      "Removing the update staging area...\n"
      "  " + store + "/update doesn't exist (nothing stages updates there yet); nothing to remove.\n"
      "Removing what TavelQuorn made for itself (caches, runtime files, locks)...\n"
      "  none found; nothing to remove.\n"
      "\nDone. Data directory: " + store + "\n"
      "Data directory: " + served.string() + "\n"
      "Each data directory holds memories, also those you forgot that were not yet purged from its files; each "
      "stays until you delete it (rm -r and its path).\n"
      "The vault (segments, checkpoints, sidecar), the config file, and any local backup snapshots were left in "
      "place.\n";
  EXPECT_EQ(run.out, expected);

  // A second run finds nothing of ours left and changes nothing.
  const tq::testing::ProgramRun again = uninstall({"--store-dir", store});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_TRUE(contains(again.out, "  no TavelQuorn entry was found in the Claude Desktop configuration.\n"));
  EXPECT_TRUE(contains(again.out, "  no Cursor entry to remove.\n"));
  EXPECT_TRUE(contains(again.out, "  no Claude Code plugin to remove.\n"));
  EXPECT_EQ(file_text(devin), foreign);
}

// What the programs made for themselves and holds nothing of the person
// goes with the full run: the tray's web caches and storage, the store's
// runtime folder and the tray's icons, the studio's lock and an empty sites
// folder. The store, its account folder and a sites folder with a site in
// it stay, and the farewell names only folders that are there.
TEST_F(UninstallToolTest, WhatTheProgramsMadeForThemselvesGoesAndThePersonsDataStays) {
  write_text(sandbox_.data_dir() / "0001.tqseg", "a segment");
  const fs::path made[] = {
      home() / ".cache" / "tavelquorn_tray" / "WebKitCache" / "Version 16" / "salt",
      sandbox_.root() / "xdg-data" / "tavelquorn_tray" / "localstorage" / "file__0.localstorage",
      daemon::testing::runtime_dir_of(sandbox_) / "spawn.lock",
      sandbox_.runtime_base() / "tavelquorn" / "tray-icon" / "idle.png",
      own_folder() / "studio" / "studio.lock",
      own_folder() / "studio" / "studio.raise",
  };
  for (const fs::path& file : made) write_text(file, "x");
  const fs::path account_file = own_folder() / "account" / "device.json";
  write_text(account_file, "{}");
  const fs::path sites = home() / "TavelQuorn Sites";
  fs::create_directories(sites);

  const std::string store = sandbox_.data_dir().string();
  const tq::testing::ProgramRun run = uninstall({"--store-dir", store});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const fs::path& file : made) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_FALSE(fs::exists(home() / ".cache" / "tavelquorn_tray"));
  EXPECT_FALSE(fs::exists(sandbox_.root() / "xdg-data" / "tavelquorn_tray"));
  EXPECT_FALSE(fs::exists(sandbox_.runtime_base() / "tavelquorn"));
  EXPECT_FALSE(fs::exists(own_folder() / "studio"));
  EXPECT_FALSE(fs::exists(sites));
  EXPECT_TRUE(contains(run.out, "  removed " + (home() / ".cache" / "tavelquorn_tray").string() + ".\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "  removed the empty " + sites.string() + ".\n")) << run.out;
  EXPECT_EQ(file_text(sandbox_.data_dir() / "0001.tqseg"), "a segment");
  EXPECT_EQ(file_text(account_file), "{}");
  // No daily backup was ever made: none is named; the account folder is.
  const std::string account_line = "Account folder (your account, this computer's keys and your saved keys): " +
                                   account_file.parent_path().string() + "\n";
  EXPECT_TRUE(run.out.ends_with("\nDone. Data directory: " + store + "\n" + account_line +
                                "The data directory holds your memories, also those you forgot that were not yet "
                                "purged from its files; it stays until you delete it (rm -r and its path).\n"
                                "The vault (segments, checkpoints, sidecar), the config file, and any local backup "
                                "snapshots were left in place.\n"))
      << run.out;
  EXPECT_FALSE(contains(run.out, "Daily backups")) << run.out;

  // A sites folder with a site in it is the person's; a running studio
  // keeps its lock; a backup folder that exists is named.
  write_text(sites / "my-site" / "index.html", "<p>mine</p>");
  const fs::path studio_lock = own_folder() / "studio" / "studio.lock";
  fs::create_directories(studio_lock.parent_path());
  auto studio = platform::try_lock_instance_file(studio_lock);
  ASSERT_TRUE(studio.ok() && studio->state == platform::InstanceLock::State::kHeld);
  const fs::path backups = sandbox_.data_dir().parent_path() / "backups";
  fs::create_directories(backups);
  const tq::testing::ProgramRun again = uninstall({"--store-dir", store});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(file_text(sites / "my-site" / "index.html"), "<p>mine</p>");
  EXPECT_TRUE(fs::exists(studio_lock));
  EXPECT_TRUE(contains(again.out, "  the studio is running; left " + studio_lock.string())) << again.out;
  EXPECT_TRUE(contains(again.out, "\nDone. Data directory: " + store + "\nDaily backups: " + backups.string() + "\n"))
      << again.out;

  // Without a store, where the environment names none either, there is
  // nothing to name but that.
  const fs::path nowhere = sandbox_.root() / "no-store";
  sandbox_.env()["TAVELQUORN_DIR"] = nowhere.string();
  const tq::testing::ProgramRun none = uninstall({"--store-dir", nowhere.string()});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_TRUE(none.out.ends_with("\nDone. No TavelQuorn data was found at " + nowhere.string() + ".\n" + account_line))
      << none.out;
}

// The names in a folder and below it, for a failure's message.
std::string listing(const fs::path& folder) {
  std::string names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    names += it->path().string() + "\n";
  }
  return names;
}

// A person's road to the uninstaller with the real programs: a daemon
// served the store, a re-embed kept the original beside it, a snapshot went
// to a folder of theirs, a project was bound to a partition, and a daemon
// without a session's runtime folder once used the temporary folder's. The
// uninstaller takes this system's entry out of the project's file, leaving
// the person's server, removes what is its own (the snapshot records, the
// store's runtime record, the fallback runtime folder) and names every copy
// of the memories and the account folder, which stay.
TEST_F(UninstallToolTest, TheFarewellNamesEveryCopyOfTheMemoriesAndWhatTheSystemRecordedGoes) {
  const fs::path tmp = sandbox_.root() / "tmp";
  fs::create_directories(tmp);
  sandbox_.env()["TMPDIR"] = tmp.string();
  for (const char* program : {"tavelquorn_admin", "tavelquorn_stdio", "tavelquorn_reembed", "tavelquorn_backup"})
    sandbox_.link_program(fs::path(TQ_BIN_DIR) / program);
  const auto tool = [&](const std::string& program, std::vector<std::string> args, const fs::path& cwd = {},
                        const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = sandbox_.env_list();
    env.insert(env.end(), extra.begin(), extra.end());
    args.insert(args.begin(), {"-C", cwd.empty() ? sandbox_.root().string() : cwd.string(),
                               (sandbox_.install_dir() / program).string()});
    return tq::testing::run_program("/usr/bin/env", args, 1 << 20, env);
  };
  const std::string store = sandbox_.data_dir().string();
  {
    DaemonProcess first(sandbox_);
    ASSERT_TRUE(first.wait_until_listening());
    ASSERT_EQ(uninstall({"--stop-daemon-only", "--store-dir", store}).exit_code, 0);
    ASSERT_TRUE(first.wait(std::chrono::seconds(30)));
  }
  const tq::testing::ProgramRun reembedded = tool("tavelquorn_reembed", {store});
  ASSERT_EQ(reembedded.exit_code, 0) << reembedded.err;
  std::vector<fs::path> asides;
  for (const auto& entry : fs::directory_iterator(sandbox_.data_dir().parent_path()))
    if (entry.path().filename().string().starts_with("data.pre-migration-")) asides.push_back(entry.path());
  ASSERT_EQ(asides.size(), 1u);
  // A second run stopped while it wrote its copy leaves that copy too.
  const fs::path migrating = sandbox_.root() / "data.migrating";
  (void)tool("tavelquorn_reembed", {store}, {}, {"TAVELQUORN_REEMBED_STOP_AT=written"});
  ASSERT_TRUE(fs::is_directory(migrating));

  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  ASSERT_TRUE(fs::exists(sandbox_.data_dir() / ".tavelquorn.runtime"));
  const fs::path key = sandbox_.root() / "backup.key";
  ASSERT_EQ(tool("tavelquorn_backup", {"keygen", key.string()}).exit_code, 0);
  const tq::testing::ProgramRun snapshot = tool("tavelquorn_backup", {"snapshot", "--store-dir", store, "--dest",
                                                                      (sandbox_.root() / "my-snapshots").string(),
                                                                      "--key-file", key.string()});
  ASSERT_EQ(snapshot.exit_code, 0) << snapshot.err;
  const fs::path seen = sandbox_.root() / "xdg-data" / "TavelQuorn" / "backup-seen";
  ASSERT_TRUE(fs::is_directory(seen));
  const fs::path project = sandbox_.root() / "projects" / "site";
  const std::string theirs = "{\n  \"mcpServers\": {\n    \"github\": {\"command\": \"npx\"}\n  }\n}\n";
  write_text(project / ".mcp.json", theirs);
  const tq::testing::ProgramRun bound = tool("tavelquorn_admin", {"setup", "project", "--partition", "Work", "--store-dir", store}, project);
  ASSERT_EQ(bound.exit_code, 0) << bound.out << bound.err;
  ASSERT_NE(file_text(project / ".mcp.json").find("tavelquorn_stdio"), std::string::npos);
  // A project whose entry the person changed afterwards keeps it, named.
  const fs::path changed = sandbox_.root() / "projects" / "notes";
  fs::create_directories(changed);
  ASSERT_EQ(tool("tavelquorn_admin", {"setup", "project", "--partition", "Notes", "--store-dir", store}, changed)
                .exit_code,
            0);
  std::string edited = file_text(changed / ".mcp.json");
  const size_t env_at = edited.find("\"env\"");
  ASSERT_NE(env_at, std::string::npos) << edited;
  edited.insert(env_at, "\"args\": [\"--verbose\"], ");
  write_text(changed / ".mcp.json", edited);
  const fs::path record = own_folder() / "project-entries.txt";
  ASSERT_TRUE(fs::exists(record));
  // What a daemon started without a session's runtime folder left.
  const fs::path fallback = tmp / ("tavelquorn-" + std::to_string(::geteuid()));
  fs::create_directories(fallback);
  fs::permissions(fallback, fs::perms::owner_all, fs::perm_options::replace);
  write_text(platform::store_runtime_dir(fallback, fs::canonical(sandbox_.data_dir()).native()) / "spawn.lock", "");
  const fs::path user_keys = own_folder() / "account" / "user-keys.json";
  write_text(user_keys, "{}");

  const tq::testing::ProgramRun run = uninstall({"--store-dir", store});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  ASSERT_TRUE(daemon.wait(std::chrono::seconds(30)));
  const fs::path project_file = fs::canonical(project) / ".mcp.json";
  EXPECT_TRUE(contains(run.out, "  removed the project entry in " + project_file.string() + ".\n")) << run.out;
  EXPECT_EQ(nlohmann::json::parse(file_text(project / ".mcp.json")), nlohmann::json::parse(theirs));
  // Nothing new is left in the person's project, no backup of the entry
  // just taken out either.
  EXPECT_EQ(names_in(project), std::vector<std::string>{".mcp.json"});
  const fs::path changed_file = fs::canonical(changed) / ".mcp.json";
  EXPECT_TRUE(contains(run.out, "  a `tavelquorn` entry in " + changed_file.string() +
                                    " doesn't match the shape setup writes; left it alone.\n"))
      << run.out;
  EXPECT_EQ(file_text(changed / ".mcp.json"), edited);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(seen));
  EXPECT_FALSE(fs::exists(sandbox_.data_dir() / ".tavelquorn.runtime"));
  EXPECT_FALSE(fs::exists(fallback)) << listing(fallback);
  EXPECT_EQ(file_text(user_keys), "{}");
  EXPECT_TRUE(fs::is_directory(asides[0]));
  EXPECT_TRUE(fs::is_directory(migrating));
  EXPECT_TRUE(contains(run.out, "\nDone. Data directory: " + store + "\nA copy of the store a re-embed made: " +
                                    asides[0].string() + "\nA copy of the store a re-embed made: " +
                                    migrating.string() + "\nAccount folder (your account, this computer's keys and "
                                    "your saved keys): " + user_keys.parent_path().string() +
                                    "\nThe data directory holds your memories, also those you forgot that were not "
                                    "yet purged from its files; it stays until you delete it (rm -r and its path).\n"
                                    "The backups and copies hold your memories, also those you forgot after they "
                                    "were made; each stays until you delete it (rm -r and its path).\n"))
      << run.out;
}


// After a real daemon served the store, the full run leaves nothing of the
// system's own in the runtime folder: the lock file its socket's listener
// held, which lies beside the store's runtime folder, goes as well, and
// with it the product folder. A lock file a listener holds again stays.
TEST_F(UninstallToolTest, AfterARealDaemonNothingOfTheSystemsOwnIsLeftInTheRuntimeFolder) {
  {
    DaemonProcess daemon(sandbox_);
    ASSERT_TRUE(daemon.wait_until_listening());
    const tq::testing::ProgramRun run = uninstall({"--store-dir", sandbox_.data_dir().string()});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const auto status = daemon.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status);
  }
  const fs::path own = sandbox_.runtime_base() / "tavelquorn";
  EXPECT_FALSE(fs::exists(own)) << listing(own);

  fs::path lock_file = daemon::testing::endpoint_of(sandbox_);
  lock_file += ".lock";
  fs::create_directories(lock_file.parent_path());
  auto held = platform::try_lock_file(lock_file);
  ASSERT_TRUE(held.ok() && held.value());
  const tq::testing::ProgramRun again = uninstall({"--store-dir", sandbox_.data_dir().string()});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_TRUE(fs::exists(lock_file));
  EXPECT_TRUE(contains(again.out, "  a daemon listens again; left " + lock_file.string() + ".\n")) << again.out;
  held.value()->release();

  // The last daemon used another runtime folder than this program gets
  // (one started by an AI client), an earlier one this program's: what
  // either left goes.
  const fs::path store = fs::canonical(sandbox_.data_dir());
  const fs::path other = sandbox_.root() / "other-run";
  fs::create_directory(other);
  fs::permissions(other, fs::perms::owner_all);
  ASSERT_TRUE(platform::write_runtime_record(store, other).ok());
  write_text(platform::store_runtime_dir(other, store.native()) / "spawn.lock", "");
  write_text(daemon::testing::runtime_dir_of(sandbox_) / "spawn.lock", "");
  const tq::testing::ProgramRun both = uninstall({"--store-dir", sandbox_.data_dir().string()});
  ASSERT_EQ(both.exit_code, 0) << both.out << both.err;
  EXPECT_FALSE(fs::exists(own)) << listing(own);
  EXPECT_FALSE(fs::exists(other / "tavelquorn")) << listing(other);
}

// What setup made and what holds nothing else goes: Cursor's file that
// held only the entry (with a backup an earlier token write took of this
// system's own text), and the skills folder that held only the plugin.
TEST_F(UninstallToolTest, FilesSetupMadeGoWhole) {
  const std::string ours = (sandbox_.install_dir() / "tavelquorn" / "tavelquorn_stdio").string();
  const fs::path cursor = home() / ".cursor" / "mcp.json";
  write_text(cursor, "{\n  \"mcpServers\": {\n    \"tavelquorn\": {\n      \"command\": \"" + ours +
                         "\",\n      \"env\": {\n        \"TAVELQUORN_CLIENT_TOKEN\": \"tqc_x\"\n      }\n    }\n  }\n}");
  write_text(cursor.string() + ".bak-original",
             "{\n  \"mcpServers\": {\n    \"tavelquorn\": {\n      \"command\": \"" + ours + "\"\n    }\n  }\n}");
  const fs::path plugin = home() / ".claude" / "skills" / "tavelquorn";
  write_text(plugin / ".tavelquorn-managed", "ours\n");
  write_text(plugin / ".mcp.json", "{\"mcpServers\": {\"tavelquorn\": {\"command\": \"" + ours + "\"}}}\n");

  const tq::testing::ProgramRun run = uninstall({"--store-dir", sandbox_.data_dir().string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "  removed the Cursor entry.\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "  removed the Claude Code plugin.\n")) << run.out;
  EXPECT_FALSE(fs::exists(cursor));
  EXPECT_FALSE(fs::exists(cursor.string() + ".bak-original"));
  EXPECT_TRUE(fs::is_directory(cursor.parent_path())) << "Cursor's own folder stays";
  EXPECT_FALSE(fs::exists(home() / ".claude" / "skills"));
  EXPECT_TRUE(fs::is_directory(home() / ".claude"));
}

// A named pipe at Cursor's path is named at once, and the rest of the run
// goes on.
TEST_F(UninstallToolTest, APipeAtAConfigPathIsNamedAndPassedOver) {
  const fs::path cursor = home() / ".cursor" / "mcp.json";
  fs::create_directories(cursor.parent_path());
  ASSERT_EQ(::mkfifo(cursor.c_str(), 0600), 0);
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  // A reader stuck on the pipe is let go after a minute, so a failure ends.
  std::thread release([&] {
    std::unique_lock lock(mutex);
    if (finished.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) return;
    const int writer = ::open(cursor.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  });
  const tq::testing::ProgramRun run = uninstall({"--store-dir", sandbox_.data_dir().string()});
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_all();
  release.join();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "  couldn't update " + cursor.string() +
                                    ": it is a named pipe (FIFO), not a regular file, so it was not read\n"))
      << run.out;
  EXPECT_TRUE(contains(run.out, "Removing the installed application...\n")) << run.out;
}

TEST_F(UninstallToolTest, BundleRestrictionInstalledProgramsAndStaging) {
  const fs::path bundle = sandbox_.root() / "programs" / "tavelquorn";
  write_text(bundle / "tavelquorn_stdio", "#!/bin/sh\n");
  const fs::path elsewhere = sandbox_.root() / "other" / "tavelquorn" / "tavelquorn_stdio";
  const fs::path cursor = home() / ".cursor" / "mcp.json";
  const std::string cursor_text = "{\"mcpServers\": {\"tavelquorn\": {\"command\": \"" + elsewhere.string() + "\"}}}";
  write_text(cursor, cursor_text);
  const fs::path gemini = home() / ".gemini" / "settings.json";
  write_text(gemini, "{\"mcpServers\": {\"tavelquorn\": {\"command\": \"" + (bundle / "tavelquorn_stdio").string() +
                         "\"}}}");
  const fs::path links = home() / ".local" / "bin";
  fs::create_directories(links);
  fs::create_symlink(bundle / "tavelquorn_stdio", links / "tavelquorn_stdio");
  fs::create_symlink("/usr/bin/python3", links / "python3");
  // An update folder in a store, and one that is only a link elsewhere.
  write_text(sandbox_.data_dir() / ".tavelquorn.lock", "");
  write_text(sandbox_.data_dir() / "update" / "staged.bin", "x");

  const tq::testing::ProgramRun run = uninstall({"--store-dir", sandbox_.data_dir().string(), "--app-bundle-path",
                                                 bundle.string(), "--claude-desktop-config-path",
                                                 (sandbox_.root() / "absent.json").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "  no Claude Desktop configuration file exists; nothing to remove.\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "  no Cursor entry for this installation; left the file alone.\n")) << run.out;
  EXPECT_EQ(file_text(cursor), cursor_text);
  EXPECT_TRUE(contains(run.out, "  removed the Gemini CLI entry in " + gemini.string() + ".\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "  no Claude Code plugin for this installation; left it alone.\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "  removed " + bundle.string() + ".\n")) << run.out;
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_FALSE(fs::is_symlink(links / "tavelquorn_stdio"));
  EXPECT_TRUE(fs::is_symlink(links / "python3"));
  EXPECT_TRUE(contains(run.out, "  removed " + (sandbox_.data_dir() / "update").string() + ".\n")) << run.out;
  EXPECT_FALSE(fs::exists(sandbox_.data_dir() / "update"));
  EXPECT_TRUE(fs::exists(sandbox_.data_dir() / ".tavelquorn.lock"));

  // A folder without the stdio program is not deleted; an update folder
  // that is a link, or in a folder that is no store, stays.
  const fs::path not_ours = sandbox_.root() / "not-ours";
  write_text(not_ours / "keep.txt", "x");
  const fs::path target = sandbox_.root() / "target";
  write_text(target / "precious", "x");
  fs::create_symlink(target, sandbox_.data_dir() / "update");
  const fs::path plain = sandbox_.root() / "plain";
  write_text(plain / "update" / "x", "x");
  const tq::testing::ProgramRun second =
      uninstall({"--store-dir", sandbox_.data_dir().string(), "--app-bundle-path", not_ours.string()});
  EXPECT_TRUE(contains(second.out, "  doesn't look like this is a packaged install")) << second.out;
  EXPECT_TRUE(fs::exists(not_ours / "keep.txt"));
  EXPECT_TRUE(contains(second.out, "  " + (sandbox_.data_dir() / "update").string() +
                                       " is a symbolic link; left it in place.\n"))
      << second.out;
  EXPECT_TRUE(fs::exists(target / "precious"));
  const tq::testing::ProgramRun third = uninstall({"--store-dir", plain.string()});
  EXPECT_TRUE(contains(third.out, "  " + plain.string() + " is not a TavelQuorn store (no segment, checkpoint or "
                                      "lock file); left " + (plain / "update").string() + " in place.\n"))
      << third.out;
  EXPECT_TRUE(fs::exists(plain / "update" / "x"));
}

// A program of the installation that no step stops (here one of the
// programs an AI client or the tray starts, running an earlier copy an
// install has renamed a new one over): the full run removes nothing, names
// it with how to stop it and fails; once it has ended, the run goes through.
TEST_F(UninstallToolTest, AnythingStillRunningFromTheProgramsKeepsThemInPlaceAndIsNamed) {
  const fs::path bundle = sandbox_.root() / "programs" / "tavelquorn";
  write_text(bundle / "tavelquorn_stdio", "#!/bin/sh\n");
  const fs::path running = bundle / "tavelquorn_relay_client";
  fs::copy_file("/bin/sleep", running);
  const fs::path cursor = home() / ".cursor" / "mcp.json";
  const std::string cursor_text =
      "{\"mcpServers\": {\"tavelquorn\": {\"command\": \"" + (bundle / "tavelquorn_stdio").string() + "\"}}}";
  write_text(cursor, cursor_text);
  platform::SpawnOptions spawn;
  spawn.program = running;
  spawn.args = {"120"};
  auto relay = platform::spawn_process(spawn);
  ASSERT_TRUE(relay.ok());
  const fs::path incoming = bundle / ".tavelquorn_relay_client.new";
  fs::copy_file("/bin/sleep", incoming);
  fs::rename(incoming, running);

  const std::vector<std::string> args = {"--store-dir", sandbox_.data_dir().string(), "--app-bundle-path",
                                         bundle.string(), "--claude-desktop-config-path",
                                         (sandbox_.root() / "absent.json").string()};
  const tq::testing::ProgramRun held = uninstall(args);
  EXPECT_EQ(held.exit_code, 1) << held.out;
  const std::string pid = std::to_string(relay.value().pid());
  EXPECT_TRUE(contains(held.out, "\nNot uninstalled: tavelquorn_relay_client (pid " + pid + ") still runs from " +
                                     bundle.string() + ", so nothing was removed; stop it (quit the AI client or the "
                                     "program that started tavelquorn_relay_client (pid " + pid + "), or end it) and "
                                     "run this uninstaller again.\n"))
      << held.out;
  EXPECT_FALSE(contains(held.out, "Removing")) << held.out;
  EXPECT_TRUE(fs::exists(bundle / "tavelquorn_stdio"));
  EXPECT_EQ(file_text(cursor), cursor_text);

  ASSERT_TRUE(relay.value().kill().ok());
  ASSERT_TRUE(relay.value().wait().ok());
  const tq::testing::ProgramRun free = uninstall(args);
  EXPECT_EQ(free.exit_code, 0) << free.out;
  EXPECT_TRUE(contains(free.out, "  removed " + bundle.string() + ".\n")) << free.out;
  EXPECT_FALSE(fs::exists(bundle));
}

TEST_F(UninstallToolTest, StopOnlyStopsARealDaemonCooperatively) {
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  ASSERT_TRUE(store_locked(sandbox_.data_dir()));

  const tq::testing::ProgramRun run = uninstall({"--stop-daemon-only", "--store-dir", sandbox_.data_dir().string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "Stopping the TavelQuorn daemon (if running)...\n"
            "  sent the cooperative stop request to the resident daemon.\n"
            "  the daemon has exited.\n");
  EXPECT_FALSE(store_locked(sandbox_.data_dir()));
  const auto status = daemon.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
}

// The admin tool's restart with the real programs it runs: this uninstaller
// stops the daemon and the real `tavelquorn_stdio`, with nothing on its
// standard input, brings a new one up.
class RealRestartTest : public UninstallToolTest {
 protected:
  RealRestartTest() {
    admin_ = sandbox_.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_admin");
    sandbox_.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_stdio");
  }
  tq::testing::ProgramRun restart() {
    return tq::testing::run_program(admin_.string(), {"daemon", "restart", "--store-dir", sandbox_.data_dir().string()},
                                    1 << 20, sandbox_.env_list());
  }
  fs::path admin_;
};

TEST_F(RealRestartTest, StopsTheRunningDaemonAndConfirmsTheNewOne) {
  std::optional<uint32_t> old_pid;
  {
    DaemonProcess daemon(sandbox_);
    ASSERT_TRUE(daemon.wait_until_listening());
    old_pid = static_cast<uint32_t>(daemon.pid());
    const tq::testing::ProgramRun run = restart();
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "  running: pid " + std::to_string(*old_pid) + "\n")) << run.out;
    EXPECT_TRUE(contains(run.out,
                         "  stop: sent the cooperative stop request to the resident daemon.\n"
                         "  stop: the daemon has exited.\n"
                         "  stopped.\n"))
        << run.out;
    const auto status = daemon.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->describe();
    const auto new_pid = store::read_lock_holder_pid(sandbox_.data_dir(), store::FileSystem::real());
    ASSERT_TRUE(new_pid);
    EXPECT_NE(*new_pid, *old_pid);
    EXPECT_TRUE(contains(run.out, "  restarted: pid " + std::to_string(*old_pid) + " -> " + std::to_string(*new_pid) +
                                      ", version "))
        << run.out;
  }
  EXPECT_TRUE(store_locked(sandbox_.data_dir()));
}

TEST_F(RealRestartTest, StartsADaemonWhenNoneRuns) {
  const tq::testing::ProgramRun run = restart();
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "  no daemon was running for this store.\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "  restarted: pid ? -> ")) << run.out;
  EXPECT_TRUE(store_locked(sandbox_.data_dir()));
}

// The stop itself, in this process, with waits of a second.
class DaemonStopTest : public ::testing::Test {
 protected:
  DaemonStopTest() : runtime_("XDG_RUNTIME_DIR", sandbox_.runtime_base().string()) {
    fs::create_directories(sandbox_.data_dir());
    options_.timings.identity_limit = std::chrono::seconds(1);
    options_.timings.request_limit = std::chrono::seconds(1);
    options_.timings.exit_wait = std::chrono::seconds(1);
    options_.timings.poll_interval = std::chrono::milliseconds(50);
    // A killed daemon gives its lock back as soon as the kernel has torn it
    // down, which on a busy machine takes longer than the half second a
    // person's uninstall waits; the wait ends at the release either way.
    options_.timings.after_kill_wait = std::chrono::seconds(60);
    options_.program_folder = sandbox_.install_dir();
  }

  std::string stop(bool expect_free) {
    std::ostringstream out;
    EXPECT_EQ(stop_resident_daemon(sandbox_.data_dir(), options_, out), expect_free);
    return out.str();
  }

  DaemonSandbox sandbox_;
  tq::testing::ScopedEnv runtime_;
  StopOptions options_;
};

TEST_F(DaemonStopTest, AHolderOutsideTheInstallationIsNeverKilled) {
  // A process of this user that holds the lock and names itself in the
  // holder note, as a daemon would, but runs another program.
  platform::SpawnOptions spawn;
  spawn.program = "/usr/bin/python3";
  spawn.args = {"-c",
                "import fcntl, os, sys\n"
                "f = open(sys.argv[1] + '/.tavelquorn.lock', 'a+')\n"
                "fcntl.flock(f, fcntl.LOCK_EX)\n"
                "open(sys.argv[1] + '/.tavelquorn.lock.info', 'w').write('pid %d, opened at unix time 1' % os.getpid())\n"
                "print('ready', flush=True)\n"
                "sys.stdin.read()\n",
                sandbox_.data_dir().string()};
  spawn.stdin_redirect = platform::StdioRedirect::pipe();
  spawn.stdout_redirect = platform::StdioRedirect::pipe();
  auto holder = platform::spawn_process(spawn);
  ASSERT_TRUE(holder.ok());
  std::string ready;
  for (char c = 0; c != '\n' && ::read(holder.value().stdout_pipe().get(), &c, 1) == 1;) ready += c;
  ASSERT_EQ(ready, "ready\n");
  ASSERT_TRUE(store_locked(sandbox_.data_dir()));

  const std::string said = stop(false);
  const std::string pid = std::to_string(holder.value().pid());
  EXPECT_TRUE(contains(said, " is locked, but nothing answered the daemon's own admin socket;")) << said;
  EXPECT_TRUE(contains(said, " is still locked after waiting 1s; killing the holder as a last resort")) << said;
  EXPECT_TRUE(contains(said, "  pid " + pid + " does not run one of this installation's TavelQuorn programs (it runs "))
      << said;
  EXPECT_FALSE(contains(said, "killed")) << said;
  auto ended = holder.value().try_wait();
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(ended.value()) << "the holder was ended";
  EXPECT_TRUE(store_locked(sandbox_.data_dir()));
  holder.value().stdin_pipe().reset();
  (void)holder.value().wait();
}

TEST_F(DaemonStopTest, ADaemonThatCannotAnswerIsKilledThroughItsHandle) {
  DaemonProcess daemon(sandbox_);
  ASSERT_TRUE(daemon.wait_until_listening());
  daemon.signal(SIGSTOP);

  const std::string said = stop(true);
  EXPECT_TRUE(contains(said, "(the resident daemon's store-identity check did not complete within 1s; no stop "
                             "request was sent); not sending `tavelquorn/stop`"))
      << said;
  EXPECT_TRUE(contains(said, "  killed pid " + std::to_string(daemon.pid()) + "; it has exited.\n")) << said;
  EXPECT_FALSE(store_locked(sandbox_.data_dir()));
  const auto status = daemon.wait(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, platform::ExitStatus::Kind::kSignaled);
  EXPECT_EQ(status->code, SIGKILL);
}

// A program of this installation that opened the store itself and holds it
// past the wait (the re-embedding tool, held up reading its new model from a
// pipe nobody writes to) has no socket to be asked on: it is ended through
// its handle once the wait is over; also when an install has renamed a new
// copy over the program since it started, so that its file is no longer the
// one in the folder.
TEST_F(DaemonStopTest, AnInstallationsToolHoldingTheStoreIsKilledAfterTheWait) {
  const fs::path model = sandbox_.root() / "model-pipe";
  ASSERT_EQ(::mkfifo(model.c_str(), 0600), 0);
  const fs::path program = sandbox_.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_reembed");
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "its program replaced since" : "its program as it started");
    platform::SpawnOptions spawn;
    spawn.program = program;
    spawn.args = {sandbox_.data_dir().string()};
    std::map<std::string, std::string> env = sandbox_.env();
    env["TAVELQUORN_MODEL_PATH"] = model.string();
    spawn.env.emplace();
    for (const auto& [name, value] : env) spawn.env->push_back(name + "=" + value);
    spawn.stdin_redirect = platform::StdioRedirect::null();
    spawn.stdout_redirect = platform::StdioRedirect::null();
    spawn.stderr_redirect = platform::StdioRedirect::null();
    auto tool = platform::spawn_process(spawn);
    ASSERT_TRUE(tool.ok());
    const auto holder_is_the_tool = [&] {
      return store_locked(sandbox_.data_dir()) &&
             store::read_lock_holder_pid(sandbox_.data_dir(), store::FileSystem::real()) ==
                 static_cast<uint32_t>(tool.value().pid());
    };
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!holder_is_the_tool() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(holder_is_the_tool());
    if (replaced) {
      const fs::path incoming = program.parent_path() / ".tavelquorn_reembed.new";
      fs::copy_file(fs::path(TQ_BIN_DIR) / "tavelquorn_reembed", incoming);
      fs::rename(incoming, program);
    }

    const std::string said = stop(true);
    const std::string pid = std::to_string(tool.value().pid());
    EXPECT_TRUE(contains(said, " is locked, but nothing answered the daemon's own admin socket;")) << said;
    EXPECT_TRUE(contains(said, " is still locked after waiting 1s; killing the holder as a last resort")) << said;
    EXPECT_TRUE(contains(said, "  killed pid " + pid + "; it has exited.\n")) << said;
    EXPECT_FALSE(store_locked(sandbox_.data_dir()));
    // A tool the stop left running waits on its pipe for ever.
    if (auto ended = tool.value().try_wait(); ended.ok() && !ended.value()) (void)tool.value().kill();
    const auto status = tool.value().wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status.value().kind, platform::ExitStatus::Kind::kSignaled);
    EXPECT_EQ(status.value().code, SIGKILL);
  }
}

TEST_F(DaemonStopTest, NothingHeldMeansNothingIsAsked) {
  EXPECT_EQ(stop(true), "  nothing appears to be running for " + sandbox_.data_dir().string() + ".\n");
}

}  // namespace
}  // namespace tq::client_config::testing
