// The installation as a person makes it and takes it away again:
// scripts/install copies the build's programs into a fresh home folder, the
// official MCP SDK client starts the installed tavelquorn_stdio as a client
// configuration names it (which brings the daemon up from the installed
// folder), remembers and recalls once, and the installed uninstaller then
// removes exactly what the install made: the person's own files in the same
// folders and the memories stay.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/file_contents.h"
#include "common/mcp_sdk_client.h"
#include "common/run_program.h"
#include "common/script_settings.h"
#include "daemon_process.h"
#include "store/store_lock.h"

namespace tq::client_config::testing {
namespace {

namespace fs = std::filesystem;
using daemon::testing::DaemonSandbox;
using nlohmann::json;

// Every path below `root` with what it is: a link's target, a file's
// contents, or a folder mark.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path path = it->path();
    const std::string name = path.lexically_relative(root).string();
    if (it->is_symlink()) {
      tree[name] = "link to " + fs::read_symlink(path).string();
    } else if (it->is_directory()) {
      tree[name] = "folder";
    } else {
      tree[name] = "file " + tq::testing::file_text(path);
    }
  }
  return tree;
}

// The paths below `root`, without what they hold.
std::vector<std::string> names_below(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& [name, what] : tree_of(root)) names.push_back(name);
  return names;
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// scripts/install --built of this build, from the sandbox's environment.
tq::testing::ProgramRun install_this_build(DaemonSandbox& sandbox) {
  return tq::testing::install_this_build(sandbox.env_list());
}

TEST(InstallRoundTrip, InstallServeAndUninstallLeaveOnlyThePersonsFiles) {
  const auto modules = tq::testing::mcp_sdk_modules();
  ASSERT_TRUE(modules) << tq::testing::kSdkMissing;
  DaemonSandbox sandbox;
  // The default data folder, as a client configuration without an "env"
  // block leaves it.
  sandbox.env().erase("TAVELQUORN_DIR");
  const fs::path home = sandbox.root() / "home";
  const fs::path data = sandbox.root() / "xdg-data" / "TavelQuorn" / "data";

  // What the person already keeps where the install writes.
  write_text(home / ".local/bin/their-tool", "#!/bin/sh\necho mine\n");
  write_text(home / ".local/bin/tavelquorn_usage", "a file of theirs that happens to bear our name\n");
  write_text(home / ".local/lib/their-app/lib.so", "theirs");
  fs::create_symlink(home / ".local/lib/their-app/lib.so", home / ".local/bin/their-link");
  const std::map<std::string, std::string> before = tree_of(home);

  const tq::testing::ProgramRun install = install_this_build(sandbox);
  ASSERT_TRUE(install.success) << install.err;
  const fs::path installed = home / ".local/lib/tavelquorn";
  for (const char* program : {"tavelquorn_stdio", "tavelquorn_daemon", "tavelquorn_model_worker",
                              "tavelquorn_uninstall"}) {
    EXPECT_TRUE(fs::is_regular_file(installed / program)) << program;
    EXPECT_EQ(fs::read_symlink(home / ".local/bin" / program), installed / program) << program;
  }
  EXPECT_EQ(tq::testing::file_text(home / ".local/bin/tavelquorn_usage"),
            "a file of theirs that happens to bear our name\n");
  EXPECT_NE(install.err.find("left " + (home / ".local/bin/tavelquorn_usage").string() + " alone"),
            std::string::npos)
      << install.err;

  {
    tq::testing::SdkClient client({(installed / "tavelquorn_stdio").string()}, sandbox.env_list(), *modules);
    if (!client.connected()) {
      client.finish();
      FAIL() << "the SDK client did not connect: " << client.err();
    }
    const json remembered = client.step(
        {{"op", "call"}, {"name", "remember"}, {"arguments", {{"text", "the lighthouse keeper feeds the gulls"}}}});
    ASSERT_EQ(remembered.value("ok", false), true) << remembered.dump();
    const json recalled = client.step(
        {{"op", "call"}, {"name", "recall"}, {"arguments", {{"query", "lighthouse keeper"}}}});
    ASSERT_EQ(recalled.value("ok", false), true) << recalled.dump();
    EXPECT_NE(recalled["result"].dump().find("the lighthouse keeper feeds the gulls"), std::string::npos)
        << recalled.dump();
    EXPECT_TRUE(client.finish()) << client.err();
  }
  // The daemon the bridge started runs from the installed folder.
  ASSERT_TRUE(store::is_store_locked(data, store::FileSystem::real()));
  const std::string holder = tq::testing::file_text(data / ".tavelquorn.lock.info");
  ASSERT_TRUE(holder.starts_with("pid ")) << holder;
  const pid_t daemon_pid = static_cast<pid_t>(std::stol(holder.substr(4)));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(daemon_pid) + "/exe"), installed / "tavelquorn_daemon");

  const tq::testing::ProgramRun uninstall =
      tq::testing::run_program((home / ".local/bin/tavelquorn_uninstall").string(), {}, 1 << 20, sandbox.env_list());
  ASSERT_TRUE(uninstall.success) << uninstall.out << uninstall.err;
  EXPECT_FALSE(store::is_store_locked(data, store::FileSystem::real())) << "the daemon was stopped";

  // The home folder is as it was, but for the data folder the daemon made.
  std::map<std::string, std::string> after = tree_of(home);
  EXPECT_EQ(after, before);
  // The memories stay, in a store that opens again.
  bool has_segment = false;
  for (const fs::directory_entry& entry : fs::directory_iterator(data))
    has_segment = has_segment || entry.path().extension() == ".tqseg";
  EXPECT_TRUE(has_segment);
}

// After a re-embed and a project bound to a partition, on an installed
// home folder with the daemon an AI client started still running: the
// installed uninstaller takes this system's entry out of the project's file
// (the person's server stays, and nothing new is left in the project) and
// names the copy the re-embed kept, which stays with the data.
TEST(InstallRoundTrip, AfterAReembedAndAProjectBindingTheUninstallerNamesTheCopyAndTakesTheProjectEntry) {
  const auto modules = tq::testing::mcp_sdk_modules();
  ASSERT_TRUE(modules) << tq::testing::kSdkMissing;
  DaemonSandbox sandbox;
  sandbox.env().erase("TAVELQUORN_DIR");
  const fs::path home = sandbox.root() / "home";
  const fs::path data = sandbox.root() / "xdg-data" / "TavelQuorn" / "data";
  const tq::testing::ProgramRun install = install_this_build(sandbox);
  ASSERT_TRUE(install.success) << install.err;
  const fs::path installed = home / ".local/lib/tavelquorn";
  // A tool of the installation, run from `folder`.
  const auto installed_tool = [&](const std::string& program, std::vector<std::string> args,
                                  const fs::path& folder) {
    args.insert(args.begin(), {"-C", folder.string(), (installed / program).string()});
    return tq::testing::run_program("/usr/bin/env", args, 1 << 20, sandbox.env_list());
  };
  const auto serve_once = [&](const json& step) {
    tq::testing::SdkClient client({(installed / "tavelquorn_stdio").string()}, sandbox.env_list(), *modules);
    if (!client.connected()) {
      client.finish();
      ADD_FAILURE() << "the SDK client did not connect: " << client.err();
      return json();
    }
    const json answer = client.step(step);
    EXPECT_TRUE(client.finish()) << client.err();
    return answer;
  };
  const json remembered = serve_once(
      {{"op", "call"}, {"name", "remember"}, {"arguments", {{"text", "the lighthouse keeper feeds the gulls"}}}});
  ASSERT_EQ(remembered.value("ok", false), true) << remembered.dump();
  ASSERT_EQ(installed_tool("tavelquorn_uninstall", {"--stop-daemon-only"}, home).exit_code, 0);
  const tq::testing::ProgramRun reembedded = installed_tool("tavelquorn_reembed", {data.string()}, home);
  ASSERT_EQ(reembedded.exit_code, 0) << reembedded.err;
  fs::path aside;
  for (const fs::directory_entry& entry : fs::directory_iterator(data.parent_path()))
    if (entry.path().filename().string().starts_with("data.pre-migration-")) aside = entry.path();
  ASSERT_FALSE(aside.empty());

  const fs::path project = home / "code" / "site";
  const std::string theirs = "{\n  \"mcpServers\": {\n    \"github\": {\"command\": \"npx\"}\n  }\n}\n";
  write_text(project / ".mcp.json", theirs);
  const std::vector<std::string> project_before = names_below(project);
  const tq::testing::ProgramRun bound =
      installed_tool("tavelquorn_admin", {"setup", "project", "--partition", "Work"}, project);
  ASSERT_EQ(bound.exit_code, 0) << bound.out << bound.err;
  ASSERT_NE(tq::testing::file_text(project / ".mcp.json").find((installed / "tavelquorn_stdio").string()),
            std::string::npos);
  // An AI client brings the daemon up on the re-embedded store and leaves it running.
  const json recalled = serve_once({{"op", "call"}, {"name", "recall"}, {"arguments", {{"query", "lighthouse keeper"}}}});
  EXPECT_NE(recalled.dump().find("the lighthouse keeper feeds the gulls"), std::string::npos) << recalled.dump();
  ASSERT_TRUE(store::is_store_locked(data, store::FileSystem::real()));

  const tq::testing::ProgramRun uninstall =
      tq::testing::run_program((home / ".local/bin/tavelquorn_uninstall").string(), {}, 1 << 20, sandbox.env_list());
  ASSERT_TRUE(uninstall.success) << uninstall.out << uninstall.err;
  EXPECT_FALSE(store::is_store_locked(data, store::FileSystem::real()));
  EXPECT_NE(uninstall.out.find("  removed the project entry in " + (fs::canonical(project) / ".mcp.json").string() +
                               ".\n"),
            std::string::npos)
      << uninstall.out;
  EXPECT_EQ(json::parse(tq::testing::file_text(project / ".mcp.json")), json::parse(theirs));
  // The project holds the files it held before, and nothing new.
  EXPECT_EQ(names_below(project), project_before);
  EXPECT_NE(uninstall.out.find("\nDone. Data directory: " + data.string() + "\nA copy of the store a re-embed made: " +
                               aside.string() + "\n"),
            std::string::npos)
      << uninstall.out;
  EXPECT_NE(uninstall.out.find("The backups and copies hold your memories, also those you forgot after they were "
                               "made; each stays until you delete it (rm -r and its path).\n"),
            std::string::npos)
      << uninstall.out;
  EXPECT_TRUE(fs::is_directory(aside));
  EXPECT_FALSE(fs::exists(data / ".tavelquorn.runtime"));
  EXPECT_FALSE(fs::exists(installed));
}

// A tiny embedding model of another seed than the test models', in a
// folder of the person's: another model id.
fs::path other_model_in(const fs::path& folder) {
  const tq::testing::ProgramRun made = tq::testing::run_program(
      std::string(TQ_TOOLS_DIR) + "/tq_make_tiny_models", {"--out", folder.string(), "--seed", "2"});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  return folder / "tiny-embed.gguf";
}

// Each step from the state the one before left, on the store a shell with a
// moved XDG_DATA_HOME names, the entries written by `tavelquorn_admin setup
// all` (so they name it as TAVELQUORN_DIR) and each client started as its
// entry says, with the MCP SDK's variables only: the daemon an entry starts
// takes no TAVELQUORN_MODEL_PATH, so it runs the installation's model.gguf.
// A re-embed into another model killed inside its swap, the command the
// daemon's refusal names run as written (no model named), then the
// uninstaller and a reinstall naming no model; every client is served by
// the store's own model all along, and where no model file here opens the
// store the install says so and names the command that mends it.
TEST(InstallRoundTrip, AReembedStoppedInItsSwapAnUninstallAndAReinstallNamingNoModelKeepTheClientsServed) {
  const auto modules = tq::testing::mcp_sdk_modules();
  ASSERT_TRUE(modules) << tq::testing::kSdkMissing;
  DaemonSandbox sandbox;
  sandbox.env().erase("TAVELQUORN_DIR");
  const fs::path home = sandbox.home();
  const fs::path data = sandbox.default_data_dir();
  const fs::path installed = sandbox.installed_dir();
  const fs::path mine = home / "models-of-mine";
  const fs::path other = other_model_in(mine);
  ASSERT_TRUE(fs::is_regular_file(other));
  // The first install names the model the store is first written with.
  const tq::testing::ProgramRun first = install_this_build(sandbox);
  ASSERT_TRUE(first.success) << first.err;
  sandbox.env().erase("TAVELQUORN_MODEL_PATH");
  const auto installed_tool = [&](const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = sandbox.env_list();
    env.insert(env.end(), extra.begin(), extra.end());
    return tq::testing::run_program((installed / program).string(), args, 1 << 20, env);
  };
  // The README's steps after an install: a daemon up from the shell, then
  // the clients' entries and tokens for the store it serves.
  const auto set_up_clients = [&] {
    const tq::testing::ProgramRun up = installed_tool("tavelquorn_stdio", {});
    const tq::testing::ProgramRun setup = installed_tool("tavelquorn_admin", {"setup", "all"});
    return up.exit_code == 0 && setup.exit_code == 0 &&
                   setup.out.find("The entries serve the data folder " + data.string() +
                                  ", which they name as TAVELQUORN_DIR") != std::string::npos
               ? ::testing::AssertionSuccess()
               : ::testing::AssertionFailure() << up.err << setup.out << setup.err;
  };
  const std::vector<fs::path> entry_files = {home / ".cursor" / "mcp.json",
                                             home / ".claude" / "skills" / "tavelquorn" / ".mcp.json"};
  // One session of the client whose entry `config` holds, started as it
  // starts it.
  const auto serve_once = [&](const fs::path& config, const json& step) {
    const tq::testing::ClientEntry entry = tq::testing::entry_in(config);
    if (entry.command.empty()) return json{{"no entry in", config.string()}};
    std::vector<std::string> env = sandbox.env_list();
    env.push_back(tq::testing::sdk_default_environment(entry.env));
    tq::testing::SdkClient client({entry.command}, env, *modules);
    if (!client.connected()) {
      client.finish();
      return json{{"not connected", client.err()}};
    }
    const json answer = client.step(step);
    EXPECT_TRUE(client.finish()) << client.err();
    return answer;
  };
  const json recall = {{"op", "call"}, {"name", "recall"}, {"arguments", {{"query", "lighthouse keeper"}}}};
  // Whether every client finds the memory.
  const auto recalls_it = [&] {
    for (const fs::path& config : entry_files) {
      const json answer = serve_once(config, recall);
      if (!answer.value("ok", false) || answer.dump().find("the lighthouse keeper feeds the gulls") == std::string::npos)
        return ::testing::AssertionFailure() << config << ": " << answer.dump();
    }
    return ::testing::AssertionSuccess();
  };
  ASSERT_TRUE(set_up_clients());
  const json remembered = serve_once(
      entry_files.front(),
      {{"op", "call"}, {"name", "remember"}, {"arguments", {{"text", "the lighthouse keeper feeds the gulls"}}}});
  ASSERT_EQ(remembered.value("ok", false), true) << remembered.dump();
  ASSERT_EQ(installed_tool("tavelquorn_uninstall", {"--stop-daemon-only"}).exit_code, 0);

  // The re-embed into the person's other model, killed with the original
  // aside and the stand-in in the store's place.
  const tq::testing::ProgramRun killed =
      installed_tool("tavelquorn_reembed", {data.string()},
                     {"TAVELQUORN_MODEL_PATH=" + other.string(), "TAVELQUORN_REEMBED_STOP_AT=named-aside"});
  ASSERT_EQ(killed.exit_code, -1) << killed.err;
  // A client's start is refused; the status says why and what to run.
  EXPECT_FALSE(recalls_it());
  const tq::testing::ProgramRun status = installed_tool("tavelquorn_admin", {"status"});
  const size_t command = status.out.find("Run `tavelquorn_reembed ");
  ASSERT_NE(command, std::string::npos) << status.out << status.err;
  const size_t end = status.out.find('`', command + 5);
  ASSERT_NE(end, std::string::npos) << status.out;
  const std::string advised = status.out.substr(command + 5, end - command - 5);
  EXPECT_EQ(advised, "tavelquorn_reembed " + data.string());
  std::vector<std::string> shell_env = sandbox.env_list();
  shell_env.push_back("PATH=" + (home / ".local/bin").string() + ":/usr/bin:/bin");
  const tq::testing::ProgramRun finished = tq::testing::run_program("/bin/sh", {"-c", advised}, 1 << 20, shell_env);
  ASSERT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_EQ(fs::canonical(installed / "model.gguf"), fs::canonical(other)) << finished.err;
  EXPECT_TRUE(recalls_it());

  // The uninstaller keeps the memories; a reinstall naming no model links
  // the one the store was written with, as the store's note names it.
  const tq::testing::ProgramRun uninstall =
      tq::testing::run_program((home / ".local/bin/tavelquorn_uninstall").string(), {}, 1 << 20, sandbox.env_list());
  ASSERT_TRUE(uninstall.success) << uninstall.out << uninstall.err;
  ASSERT_FALSE(fs::exists(installed));
  const tq::testing::ProgramRun again = install_this_build(sandbox);
  ASSERT_TRUE(again.success) << again.err;
  EXPECT_EQ(fs::canonical(installed / "model.gguf"), fs::canonical(other)) << again.err;
  EXPECT_NE(again.err.find("the memories in " + data.string() + " were written with " + fs::canonical(other).string()),
            std::string::npos)
      << again.err;
  EXPECT_EQ(again.err.find("demo model"), std::string::npos) << again.err;
  ASSERT_TRUE(set_up_clients());
  ASSERT_EQ(installed_tool("tavelquorn_uninstall", {"--stop-daemon-only"}).exit_code, 0);
  EXPECT_TRUE(recalls_it());

  // With that model gone, the install links nothing that would be refused,
  // says why and names the command that mends it, and fails.
  ASSERT_TRUE(tq::testing::run_program((home / ".local/bin/tavelquorn_uninstall").string(), {}, 1 << 20,
                                       sandbox.env_list())
                  .success);
  fs::rename(mine, home / "models-put-away");
  const tq::testing::ProgramRun unmatched = install_this_build(sandbox);
  EXPECT_FALSE(unmatched.success) << unmatched.err;
  EXPECT_NE(unmatched.err.find("no model file here opens the store: " + data.string() +
                               " was written with an embedding model (id "),
            std::string::npos)
      << unmatched.err;
  EXPECT_NE(unmatched.err.find("`TAVELQUORN_MODEL_PATH=<model.gguf> tavelquorn_reembed " + data.string() + "`"),
            std::string::npos)
      << unmatched.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(installed / "model.gguf"))) << unmatched.err;
}

}  // namespace
}  // namespace tq::client_config::testing
