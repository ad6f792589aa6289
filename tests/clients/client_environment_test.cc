// One store, one daemon, whatever part of the environment a program gets.
// An AI client starts its server with only the MCP SDK's default variables
// (HOME, LOGNAME, PATH, SHELL, TERM, USER): no XDG_RUNTIME_DIR. The
// person's session has it. Both directions with the real programs: the
// session's daemon serves the SDK client's bridge, and the daemon that
// bridge started is found by the session's status, recall, prompt hook and
// daemon stop. Where a daemon holds the store but listens where no program
// looks, each of them names it instead of saying nothing runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_config/claude_code_plugin.h"
#include "client_config/client_paths.h"
#include "common/file_contents.h"
#include "common/mcp_sdk_client.h"
#include "common/run_program.h"
#include "daemon_process.h"
#include "platform/runtime_record.h"
#include "store/store_lock.h"

#ifndef TQ_DEMO_EMBEDDER_DEFAULT
#define TQ_DEMO_EMBEDDER_DEFAULT ""
#endif

namespace tq::client_environment_testing {
namespace {

using client_config::ClientEnv;
using client_config::ClientPaths;
using client_config::write_claude_code_plugin;
namespace fs = std::filesystem;
using daemon::testing::DaemonProcess;
using daemon::testing::DaemonSandbox;
using nlohmann::json;
using tq::testing::ProgramRun;
using Clock = std::chrono::steady_clock;

constexpr char kNote[] = "My sister's birthday is on the fourth of May.";

bool says(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

fs::path embedder() {
  const char* env = std::getenv("TQ_DEMO_EMBEDDER");
  const fs::path demo = env && *env ? env : TQ_DEMO_EMBEDDER_DEFAULT;
  // The demo embedder's words carry meanings, so the hook's relevance
  // holds; the tiny model serves the rest.
  return fs::exists(demo) ? demo : fs::path(daemon::testing::tiny_embed_model());
}
bool meaningful_embedder() { return embedder() != fs::path(daemon::testing::tiny_embed_model()); }

// The variables of a process, one "NAME=value" each.
std::vector<std::string> environment_of(pid_t pid) {
  const std::string bytes = tq::testing::file_text("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> entries;
  for (size_t start = 0, end; start < bytes.size(); start = end + 1) {
    end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    entries.push_back(bytes.substr(start, end - start));
  }
  return entries;
}

class ClientEnvironmentTest : public ::testing::Test {
 protected:
  ClientEnvironmentTest() {
    // A person with the default folders, so HOME alone leads every program
    // to the same store.
    for (const char* name : {"TAVELQUORN_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "TAVELQUORN_MODEL_PATH"})
      sandbox_.env().erase(name);
    for (const char* program : {"tavelquorn_stdio", "tavelquorn_admin", "tavelquorn_uninstall", "tavelquorn_secret"})
      sandbox_.link_program(fs::path(TQ_BIN_DIR) / program);
    // The model of an installation: beside the daemon.
    fs::create_symlink(embedder(), sandbox_.install_dir() / "model.gguf");
    fs::create_directories(data());
    cleanup_.remember(fs::canonical(data()));
  }

  fs::path home() const { return sandbox_.root() / "home"; }
  fs::path data() const { return home() / ".local/share/TavelQuorn/data"; }
  fs::path program(const char* name) const { return sandbox_.install_dir() / name; }

  // The session's programs, with the session's whole environment.
  ProgramRun session_run(const char* name, const std::vector<std::string>& args) {
    return tq::testing::run_program(program(name).string(), args, 1 << 20, sandbox_.env_list());
  }

  // An MCP client's server entry with no "env" of its own, started by the
  // SDK from inside the session.
  std::unique_ptr<tq::testing::SdkClient> sdk_client(const fs::path& modules) {
    std::vector<std::string> env = sandbox_.env_list();
    env.push_back(tq::testing::sdk_default_environment());
    return std::make_unique<tq::testing::SdkClient>(std::vector<std::string>{program("tavelquorn_stdio").string()},
                                                    env, modules);
  }

  std::optional<pid_t> holder() const {
    if (!store::is_store_locked(data(), store::FileSystem::real())) return std::nullopt;
    const auto pid = store::read_lock_holder_pid(data(), store::FileSystem::real());
    if (!pid) return std::nullopt;
    return static_cast<pid_t>(*pid);
  }

  // The plugin's prompt hook as Claude Code runs it: its command through a
  // shell, the hook's object on standard input.
  ProgramRun run_hook(const std::string& prompt) {
    ClientEnv env;
    env.home = home();
    const std::optional<ClientPaths> paths = ClientPaths::discover(program("tavelquorn_stdio"), env);
    if (!paths || !write_claude_code_plugin(*paths, std::nullopt).ok()) return {};
    const json hooks = json::parse(tq::testing::file_text(paths->skill_dir() / "hooks" / "hooks.json"));
    const std::string command = hooks["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"].get<std::string>();
    const fs::path in = sandbox_.root() / "hook.json";
    std::ofstream(in) << json{{"session_id", "b2c4"},
                              {"cwd", "/"},
                              {"hook_event_name", "UserPromptSubmit"},
                              {"prompt", prompt}}
                             .dump();
    return tq::testing::run_program("/bin/sh", {"-c", command}, 1 << 20, sandbox_.env_list(), in);
  }

  // The SDK client's bridge brings up a daemon, which serves the note.
  void start_through_the_client(const fs::path& modules) {
    auto client = sdk_client(modules);
    ASSERT_TRUE(client->connected()) << (client->finish(), client->err());
    const json saved = client->step({{"op", "call"}, {"name", "remember"}, {"arguments", {{"text", kNote}}}});
    ASSERT_EQ(saved.value("ok", false), true) << saved.dump();
    EXPECT_TRUE(client->finish()) << client->err();
    ASSERT_TRUE(holder());
    // The daemon really ran with what the SDK passes: no XDG_RUNTIME_DIR.
    for (const std::string& entry : environment_of(*holder()))
      ASSERT_FALSE(entry.starts_with("XDG_RUNTIME_DIR=")) << entry;
  }

  daemon::testing::SessionlessRuntimeCleanup cleanup_;  // after the sandbox has ended its daemons
  DaemonSandbox sandbox_;
};

TEST_F(ClientEnvironmentTest, TheSessionsDaemonServesAClientThatPassesOnlyTheSdksDefaults) {
  const auto modules = tq::testing::mcp_sdk_modules();
  ASSERT_TRUE(modules) << tq::testing::kSdkMissing;
  DaemonProcess session(sandbox_);
  ASSERT_TRUE(session.wait_until_listening());

  auto client = sdk_client(*modules);
  ASSERT_TRUE(client->connected()) << (client->finish(), client->err());
  const json saved = client->step({{"op", "call"}, {"name", "remember"}, {"arguments", {{"text", kNote}}}});
  ASSERT_EQ(saved.value("ok", false), true) << saved.dump();
  const json recalled =
      client->step({{"op", "call"}, {"name", "recall"}, {"arguments", {{"query", "sister birthday"}}}});
  ASSERT_EQ(recalled.value("ok", false), true) << recalled.dump();
  EXPECT_TRUE(says(recalled["result"].dump(), kNote)) << recalled.dump();
  EXPECT_TRUE(client->finish()) << client->err();
  // Served by the session's daemon; no second one was started.
  EXPECT_EQ(holder(), session.pid());
  EXPECT_FALSE(session.said("failed")) << session.error_output();
}

TEST_F(ClientEnvironmentTest, TheDaemonAClientStartedIsFoundByTheSessionsPrograms) {
  const auto modules = tq::testing::mcp_sdk_modules();
  ASSERT_TRUE(modules) << tq::testing::kSdkMissing;
  ASSERT_NO_FATAL_FAILURE(start_through_the_client(*modules));
  const pid_t daemon = *holder();

  const ProgramRun status = session_run("tavelquorn_admin", {"status"});
  EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
  EXPECT_TRUE(says(status.out, "  daemon: RUNNING")) << status.out;

  const ProgramRun recall = session_run("tavelquorn_admin", {"recall", "sister", "birthday"});
  EXPECT_EQ(recall.exit_code, 0) << recall.out << recall.err;
  EXPECT_TRUE(says(recall.out, kNote)) << recall.out << recall.err;

  const auto started = Clock::now();
  const ProgramRun hook = run_hook("When is my sister's birthday?");
  EXPECT_EQ(hook.exit_code, 0) << hook.err;
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5)) << "Claude Code's limit on the hook";
  EXPECT_FALSE(says(hook.err, "couldn't reach")) << hook.err;
  if (meaningful_embedder()) EXPECT_TRUE(says(hook.out, kNote)) << hook.out << hook.err;
  EXPECT_EQ(holder(), daemon) << "the session's programs started a daemon of their own";

  const ProgramRun stop = session_run("tavelquorn_uninstall", {"--stop-daemon-only"});
  EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
  EXPECT_FALSE(holder());
}

// The key a client asks for is waiting in the account folder of the daemon
// the client started, which has none of the session's XDG folders; the
// secrets tool, run from a shell whose XDG_DATA_HOME is moved, lists it as
// needed, because both find the person's one account folder.
TEST_F(ClientEnvironmentTest, AKeyAClientAskedForIsListedFromAShellWithAMovedDataHome) {
  const auto modules = tq::testing::mcp_sdk_modules();
  ASSERT_TRUE(modules) << tq::testing::kSdkMissing;
  sandbox_.env()["XDG_DATA_HOME"] = (sandbox_.root() / "moved-data").string();
  auto client = sdk_client(*modules);
  ASSERT_TRUE(client->connected()) << (client->finish(), client->err());
  const json asked = client->step({{"op", "call"},
                                   {"name", "secret_request"},
                                   {"arguments", {{"name", "GITHUB_TOKEN"}, {"reason", "to open the release"}}}});
  ASSERT_EQ(asked.value("ok", false), true) << asked.dump();
  EXPECT_TRUE(client->finish()) << client->err();
  ASSERT_TRUE(holder());

  const ProgramRun listed = session_run("tavelquorn_secret", {"list"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_TRUE(says(listed.out, "GITHUB_TOKEN  needed  (to open the release)\n")) << listed.out << listed.err;
  EXPECT_FALSE(fs::exists(sandbox_.root() / "moved-data" / "TavelQuorn")) << "no second account folder";
}

// A daemon that holds the store but listens where these programs do not
// look (here: its record taken away, then naming a folder that fails the
// checks) is named by status, recall and the hook, with its pid.
TEST_F(ClientEnvironmentTest, ADaemonListeningWhereNoProgramLooksIsNamedNotCalledAbsent) {
  const auto modules = tq::testing::mcp_sdk_modules();
  ASSERT_TRUE(modules) << tq::testing::kSdkMissing;
  ASSERT_NO_FATAL_FAILURE(start_through_the_client(*modules));
  const pid_t daemon = *holder();
  const std::string holds = "TavelQuorn's daemon (pid " + std::to_string(daemon) + ") holds this store";
  const fs::path record = fs::canonical(data()) / platform::kRuntimeRecordName;
  const std::string record_text = tq::testing::file_text(record);
  const fs::path open = sandbox_.root() / "open-runtime";
  fs::create_directories(open);
  ::chmod(open.c_str(), 0755);

  struct Case {
    std::string name;
    std::string record;  // empty: none
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"no record", "", "it has not recorded where it listens"},
      {"a refused folder", open.string() + "\npid " + std::to_string(daemon) + "\n", "is open to other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    if (!c.record.empty()) std::ofstream(record) << c.record;

    const ProgramRun status = session_run("tavelquorn_admin", {"status"});
    EXPECT_EQ(status.exit_code, 3) << status.out;
    EXPECT_TRUE(says(status.out, "  daemon: DEGRADED - " + holds)) << status.out;
    EXPECT_TRUE(says(status.out, c.cause)) << status.out;
    EXPECT_FALSE(says(status.out, "may have crashed")) << status.out;

    const ProgramRun recall = session_run("tavelquorn_admin", {"recall", "sister", "birthday"});
    EXPECT_EQ(recall.exit_code, 1) << recall.out;
    EXPECT_TRUE(says(recall.err, holds)) << recall.err;
    EXPECT_TRUE(says(recall.err, c.cause)) << recall.err;
    EXPECT_FALSE(says(recall.err, "isn't running")) << recall.err;

    const ProgramRun hook = run_hook("When is my sister's birthday?");
    EXPECT_EQ(hook.exit_code, 0);
    EXPECT_EQ(hook.out, "");
    EXPECT_TRUE(says(hook.err, holds)) << hook.err;
    EXPECT_TRUE(says(hook.err, c.cause)) << hook.err;
  }
  // With its record back the daemon is found again, and stopped.
  fs::remove(record);
  std::ofstream(record) << record_text;
  const ProgramRun stop = session_run("tavelquorn_uninstall", {"--stop-daemon-only"});
  EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
  EXPECT_FALSE(holder());
}

}  // namespace
}  // namespace tq::client_environment_testing
