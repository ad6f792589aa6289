// A person's AI clients after `scripts/install` and `tavelquorn_admin setup
// all`: the exact command each client's file holds, started by the official
// MCP SDK client as a client starts it (the SDK's default variables and the
// entry's own, so no XDG_RUNTIME_DIR) with no daemon running, brings up the
// installed daemon on the model the install recorded, and serves, and the
// person's own tools reach that daemon; with no model anywhere the start fails in one
// sentence, which `status` repeats. Then the installed tools beside a daemon
// of another folder: the build's daemon that scripts/run started hands its
// store over at the install, and one of another installation is named by
// every step it refuses. From a shell that names another store than the
// default, the entries setup writes serve that store, and the uninstaller
// stops every daemon of the installation and names every store.
#include <unistd.h>

#include <algorithm>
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
using daemon::testing::DaemonProcess;
using daemon::testing::DaemonSandbox;
using nlohmann::json;
using tq::testing::ProgramRun;
using tq::testing::ClientEntry;
using tq::testing::entry_in;

bool says(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ClientEntryTest : public ::testing::Test {
 protected:
  // The default data folder, as entries without an "env" block leave it;
  // the person's folders are the default ones, which an AI client that
  // passes on only HOME of them finds too.
  ClientEntryTest() {
    sandbox_.env().erase("TAVELQUORN_DIR");
    sandbox_.env()["XDG_DATA_HOME"] = (home() / ".local/share").string();
    sandbox_.env()["XDG_CONFIG_HOME"] = (home() / ".config").string();
    fs::create_directories(data().parent_path());
    cleanup_.remember(fs::canonical(data().parent_path()) / "data");
  }

  fs::path home() const { return sandbox_.root() / "home"; }
  fs::path installed() const { return home() / ".local/lib/tavelquorn"; }
  fs::path data() const { return home() / ".local/share" / "TavelQuorn" / "data"; }
  fs::path desktop_json() const { return home() / ".config" / "Claude" / "claude_desktop_config.json"; }
  fs::path plugin_json() const { return home() / ".claude" / "skills" / "tavelquorn" / ".mcp.json"; }
  fs::path cursor_json() const { return home() / ".cursor" / "mcp.json"; }

  // What an AI client passes its servers: the person's folders, nothing of
  // this system.
  std::vector<std::string> client_env() const {
    std::vector<std::string> list;
    for (const std::string& entry : sandbox_.env_list())
      if (!entry.starts_with("TAVELQUORN_")) list.push_back(entry);
    return list;
  }

  // scripts/install of the programs in `from`, with the person's
  // environment, this run's cache settings and `extra` (which may stand
  // in for one of them).
  ProgramRun install(const fs::path& from, const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env = client_env();
    std::map<std::string, std::string> settings = tq::testing::script_settings();
    for (const auto& [name, value] : extra) settings[name] = value;
    for (const auto& [name, value] : settings) env.push_back(name + "=" + value);
    return tq::testing::run_program("/bin/bash", {std::string(TQ_SOURCE_DIR) + "/scripts/install", "--built",
                                                  from.string()},
                                    1 << 20, env);
  }
  // The GloVe demo embedder this run's setup wrote, as the scripts are told.
  static fs::path demo_embedder() { return tq::testing::script_settings()["TQ_DEMO_EMBEDDER"]; }
  static constexpr const char* kNoDemoEmbedder =
      " is missing (scripts/setup writes the demo embedder; TQ_DEMO_EMBEDDER names it)";

  ProgramRun installed_tool(const std::string& program, const std::vector<std::string>& args) {
    return tq::testing::run_program((installed() / program).string(), args, 1 << 20, client_env());
  }

  // Claude Desktop's entry as the README shows it.
  void write_desktop_entry() {
    fs::create_directories(desktop_json().parent_path());
    std::ofstream(desktop_json())
        << json{{"mcpServers", {{"tavelquorn", {{"command", (installed() / "tavelquorn_stdio").string()}}}}}}.dump(2);
  }
  // Another tiny embedding model of the same shape, another seed: another id.
  fs::path other_model(const fs::path& at, int seed = 2) {
    const fs::path made = sandbox_.root() / ("made-models-" + std::to_string(seed));
    const ProgramRun run = tq::testing::run_program(std::string(TQ_TOOLS_DIR) + "/tq_make_tiny_models",
                                                    {"--out", made.string(), "--seed", std::to_string(seed)});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    fs::create_directories(at.parent_path());
    fs::copy_file(made / "tiny-embed.gguf", at, fs::copy_options::overwrite_existing);
    return fs::canonical(at);
  }
  // tavelquorn_reembed of `store` as its usage says, from `folder`.
  ProgramRun reembed(const fs::path& folder, const fs::path& model, const fs::path& store) {
    std::vector<std::string> env = client_env();
    env.push_back("TAVELQUORN_MODEL_PATH=" + model.string());
    return tq::testing::run_program((folder / "tavelquorn_reembed").string(), {store.string()}, 1 << 20, env);
  }
  ProgramRun reembed(const fs::path& folder, const fs::path& model) { return reembed(folder, model, data()); }

  // The program of the process that holds the data folder.
  fs::path holder_program() {
    const auto pid = store::read_lock_holder_pid(data(), store::FileSystem::real());
    if (!pid || !store::is_store_locked(data(), store::FileSystem::real())) return {};
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec);
  }

  // After the sandbox has ended the daemons that AI clients' entries
  // started without XDG_RUNTIME_DIR.
  daemon::testing::SessionlessRuntimeCleanup cleanup_;
  DaemonSandbox sandbox_;
};

TEST_F(ClientEntryTest, EachWrittenEntryStartsTheInstalledDaemonOnTheRecordedModel) {
  const auto modules = tq::testing::mcp_sdk_modules();
  ASSERT_TRUE(modules) << tq::testing::kSdkMissing;
  // The person runs with a model of their own.
  const fs::path model = fs::canonical(daemon::testing::tiny_embed_model());
  const ProgramRun installing = install(TQ_BIN_DIR, {{"TAVELQUORN_MODEL_PATH", model.string()}});
  ASSERT_EQ(installing.exit_code, 0) << installing.err;
  EXPECT_EQ(fs::read_symlink(installed() / "model.gguf"), model);
  EXPECT_TRUE(says(installing.err, "[install] a daemon that an AI client starts runs with " + model.string() +
                                           " (linked as " + (installed() / "model.gguf").string() + ")\n"))
      << installing.err;

  // Claude Desktop's entry as the README shows it; the others as setup
  // writes them (with no daemon to mint tokens, the setup says it failed).
  fs::create_directories(desktop_json().parent_path());
  std::ofstream(desktop_json()) << json{{"mcpServers", {{"tavelquorn", {{"command", (installed() / "tavelquorn_stdio").string()}}}}}}.dump(2);
  const ProgramRun setup = installed_tool("tavelquorn_admin", {"setup", "all"});
  EXPECT_EQ(setup.exit_code, 1) << setup.out << setup.err;

  for (const fs::path& config : {plugin_json(), cursor_json(), desktop_json()}) {
    SCOPED_TRACE(config.string());
    ASSERT_FALSE(store::is_store_locked(data(), store::FileSystem::real())) << "a daemon still runs";
    const ClientEntry entry = entry_in(config);
    ASSERT_EQ(entry.command, (installed() / "tavelquorn_stdio").string());
    // Started as the client starts it: the SDK's default variables of the
    // person's environment, and the entry's own.
    std::vector<std::string> env = client_env();
    env.push_back(tq::testing::sdk_default_environment(entry.env));
    {
      tq::testing::SdkClient client({entry.command}, env, *modules);
      if (!client.connected()) {
        client.finish();
        FAIL() << "the SDK client did not connect: " << client.err();
      }
      const std::string note = "the keeper logs the lamp for " + config.filename().string();
      const json remembered = client.step({{"op", "call"}, {"name", "remember"}, {"arguments", {{"text", note}}}});
      ASSERT_EQ(remembered.value("ok", false), true) << remembered.dump();
      const json recalled =
          client.step({{"op", "call"}, {"name", "recall"}, {"arguments", {{"query", "keeper logs the lamp"}}}});
      ASSERT_EQ(recalled.value("ok", false), true) << recalled.dump();
      EXPECT_TRUE(says(recalled["result"].dump(), note)) << recalled.dump();
      EXPECT_TRUE(client.finish()) << client.err();
    }
    EXPECT_EQ(holder_program(), installed() / "tavelquorn_daemon");
    // The person's own tools, with the whole session environment, reach it.
    const ProgramRun status = installed_tool("tavelquorn_admin", {"status"});
    EXPECT_EQ(status.exit_code, 0) << status.out;
    const ProgramRun stop = installed_tool("tavelquorn_uninstall", {"--stop-daemon-only"});
    ASSERT_EQ(stop.exit_code, 0) << stop.out;
  }
}

TEST_F(ClientEntryTest, WithNoModelTheStartFailsInOneSentenceThatStatusRepeats) {
  const ProgramRun installing = install(TQ_BIN_DIR, {});
  ASSERT_EQ(installing.exit_code, 0) << installing.err;
  // Nothing names a model any more.
  fs::remove(installed() / "model.gguf");

  const ProgramRun start = installed_tool("tavelquorn_stdio", {});
  EXPECT_EQ(start.exit_code, 1);
  const std::string sentence = "no embedding model found: set TAVELQUORN_MODEL_PATH to an embedding model's GGUF "
                               "file (a nomic-embed-text-v1.5 file such as nomic-embed-text-v1.5.Q8_0.gguf), or put "
                               "that file, or a link to it, at " +
                               (installed() / "model.gguf").string() + " beside the daemon";
  EXPECT_TRUE(says(start.err, "[tavelquorn_stdio] Error: \"" + sentence + "\"\n")) << start.err;
  for (const char* foreign : {"\\n", "Contents/Resources", "bundle"}) EXPECT_FALSE(says(start.err, foreign)) << foreign;

  const ProgramRun status = installed_tool("tavelquorn_admin", {"status"});
  EXPECT_EQ(status.exit_code, 1) << status.err;
  EXPECT_TRUE(says(status.out, "  daemon: NOT RUNNING")) << status.out;
  EXPECT_TRUE(says(status.out, "): " + sentence + "\n")) << status.out;
  const json report = json::parse(installed_tool("tavelquorn_admin", {"status", "--json"}).out);
  EXPECT_EQ(report["last_start_failure"]["reason"], sentence);
}

// What the install records when the person names no model, and a model
// that is not there.
TEST_F(ClientEntryTest, TheInstallLendsTheDemoModelAndSaysSoOrFailsOnAModelThatIsNotThere) {
  const fs::path link = installed() / "model.gguf";
  const fs::path tiny = fs::canonical(fs::path(TQ_BIN_DIR).parent_path() / "test-models" / "tiny-embed.gguf");
  // The GloVe embedder that this run's setup wrote, found where the run's
  // cache settings put it.
  const fs::path demo = demo_embedder();
  ASSERT_TRUE(fs::is_regular_file(demo)) << demo << kNoDemoEmbedder;
  const ProgramRun glove = install(TQ_BIN_DIR, {});
  ASSERT_EQ(glove.exit_code, 0) << glove.err;
  EXPECT_EQ(fs::read_symlink(link), fs::canonical(demo));
  EXPECT_TRUE(says(glove.err, "[install] no embedding model is configured: a daemon that an AI client starts uses "
                                  "the demo model (linked as " + link.string() + "), the GloVe demo embedder (" +
                                  demo.filename().string() + ": "))
      << glove.err;

  // Where setup wrote none, the tiny test model.
  fs::remove(link);
  const ProgramRun lent = install(TQ_BIN_DIR, {{"TQ_DEMO_EMBEDDER", (sandbox_.root() / "no-glove.gguf").string()}});
  ASSERT_EQ(lent.exit_code, 0) << lent.err;
  EXPECT_EQ(fs::read_symlink(link), tiny);
  EXPECT_TRUE(says(lent.err, "[install] no embedding model is configured: a daemon that an AI client starts uses "
                                 "the demo model (linked as " + link.string() + "), the tiny generated test model"))
      << lent.err;
  EXPECT_TRUE(says(lent.err, "[install] For real use, set TAVELQUORN_MODEL_PATH")) << lent.err;

  // Again: the recorded model stays, and is named.
  const ProgramRun again = install(TQ_BIN_DIR, {});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(fs::read_symlink(link), tiny);
  EXPECT_TRUE(says(again.err, "runs with " + tiny.string() + ", as " + link.string() + " records")) << again.err;

  const ProgramRun missing = install(TQ_BIN_DIR, {{"TAVELQUORN_MODEL_PATH", (sandbox_.root() / "gone.gguf").string()}});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(says(missing.err, (sandbox_.root() / "gone.gguf").string() + " is not a file")) << missing.err;
  EXPECT_EQ(fs::read_symlink(link), tiny);
}

// A model the person names is recorded as theirs, whatever file it is: also
// the file the install would lend as the demo model, the GloVe embedder or,
// where setup never wrote that, the tiny test model.
TEST_F(ClientEntryTest, TheInstallRecordsTheModelThePersonNamesAsTheirsWhateverFileItIs) {
  const fs::path link = installed() / "model.gguf";
  const fs::path tiny = fs::canonical(fs::path(TQ_BIN_DIR).parent_path() / "test-models" / "tiny-embed.gguf");
  const fs::path demo = demo_embedder();
  ASSERT_TRUE(fs::is_regular_file(demo)) << demo << kNoDemoEmbedder;
  struct Case {
    const char* what;
    fs::path model;
    std::map<std::string, std::string> settings;
  };
  const std::vector<Case> cases = {
      {"the tiny test model, with no GloVe embedder", tiny,
       {{"TQ_DEMO_EMBEDDER", (sandbox_.root() / "no-glove.gguf").string()}}},
      {"the GloVe demo embedder itself", fs::canonical(demo), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(link);
    std::map<std::string, std::string> extra = c.settings;
    extra["TAVELQUORN_MODEL_PATH"] = c.model.string();
    const ProgramRun installing = install(TQ_BIN_DIR, extra);
    ASSERT_EQ(installing.exit_code, 0) << installing.err;
    EXPECT_EQ(fs::read_symlink(link), c.model);
    EXPECT_TRUE(says(installing.err, "[install] a daemon that an AI client starts runs with " + c.model.string() +
                                         " (linked as " + link.string() + ")\n"))
        << installing.err;
    for (const char* lent : {"no embedding model is configured", "demo model", "For real use"})
      EXPECT_FALSE(says(installing.err, lent)) << lent << " in:\n" << installing.err;
  }
}

// The README's order: scripts/run's daemon (from the build's own folder,
// here the sandbox's) serves when the programs are installed from that
// build; the install hands the store over, so the installed tools work.
TEST_F(ClientEntryTest, TheBuildsDaemonHandsItsStoreOverToTheInstalledOne) {
  for (const char* program : {"tavelquorn_admin", "tavelquorn_stdio", "tavelquorn_uninstall"})
    sandbox_.link_program(fs::path(TQ_BIN_DIR) / program);
  const fs::path build = sandbox_.install_dir();
  DaemonProcess run(sandbox_);
  ASSERT_TRUE(run.wait_until_listening());
  ASSERT_EQ(holder_program(), build / "tavelquorn_daemon");

  // The install comes from another shell: no model named there.
  const ProgramRun installing = install(build, {});
  ASSERT_EQ(installing.exit_code, 0) << installing.err;
  EXPECT_TRUE(says(installing.err, "[install] handing " + data().string() + " over from " +
                                           (build / "tavelquorn_daemon").string()))
      << installing.err;
  // The model the build's daemon ran with is the one recorded.
  EXPECT_EQ(fs::read_symlink(installed() / "model.gguf"), fs::canonical(daemon::testing::tiny_embed_model()));
  const auto ended = run.wait(std::chrono::seconds(60));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success()) << ended->describe();
  EXPECT_EQ(holder_program(), installed() / "tavelquorn_daemon");

  const ProgramRun setup = installed_tool("tavelquorn_admin", {"setup", "all"});
  EXPECT_EQ(setup.exit_code, 0) << setup.out << setup.err;
  EXPECT_TRUE(says(setup.out, "Cursor: token written\n")) << setup.out;
  const ProgramRun stop = installed_tool("tavelquorn_uninstall", {"--stop-daemon-only"});
  EXPECT_EQ(stop.exit_code, 0) << stop.out;
}

// A person whose shell names another store than the one an AI client
// reaches by itself (TAVELQUORN_DIR set, or XDG_DATA_HOME moved, which the
// SDK's environment drops): `setup all` from that shell writes every entry
// for the shell's store and says so. Each entry, started as the client
// starts it, remembers into that store, where the person's `recall` finds
// it; no daemon ever serves the default store.
TEST_F(ClientEntryTest, SetupFromAShellNamingAnotherStoreWritesEntriesThatServeIt) {
  const auto modules = tq::testing::mcp_sdk_modules();
  ASSERT_TRUE(modules) << tq::testing::kSdkMissing;
  const ProgramRun installing = install(TQ_BIN_DIR, {{"TAVELQUORN_MODEL_PATH", daemon::testing::tiny_embed_model()}});
  ASSERT_EQ(installing.exit_code, 0) << installing.err;
  struct Shell {
    std::string variable;
    fs::path value;
    fs::path store;
  };
  const std::vector<Shell> shells = {
      {"TAVELQUORN_DIR", home() / "altdata", home() / "altdata"},
      {"XDG_DATA_HOME", home() / "moved-data", home() / "moved-data" / "TavelQuorn" / "data"},
  };
  for (const Shell& shell : shells) {
    SCOPED_TRACE(shell.variable);
    std::vector<std::string> env;
    for (const std::string& entry : client_env())
      if (!entry.starts_with(shell.variable + "=")) env.push_back(entry);
    env.push_back(shell.variable + "=" + shell.value.string());
    const auto in_shell = [&](const std::string& program, const std::vector<std::string>& args) {
      return tq::testing::run_program((installed() / program).string(), args, 1 << 20, env);
    };
    // Claude Desktop's entry as the README shows it, which names no store
    // yet, and the person's daemon, brought up from their shell (a folder
    // named by TAVELQUORN_DIR is theirs to make).
    fs::remove_all(plugin_json().parent_path());
    fs::remove(cursor_json());
    write_desktop_entry();
    fs::create_directories(shell.store);
    const ProgramRun up = in_shell("tavelquorn_stdio", {});
    ASSERT_EQ(up.exit_code, 0) << up.err;

    const ProgramRun setup = in_shell("tavelquorn_admin", {"setup", "all"});
    ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
    EXPECT_TRUE(says(setup.out, "The entries serve the data folder " + shell.store.string() +
                                    ", which they name as TAVELQUORN_DIR: an AI client started without it would "
                                    "reach " + data().string() + ".\n"
                                    "Claude Desktop: token written\nClaude Code: token written\nCursor: token written\n"))
        << setup.out;

    for (const fs::path& config : {plugin_json(), cursor_json(), desktop_json()}) {
      SCOPED_TRACE(config.string());
      const ClientEntry entry = entry_in(config);
      ASSERT_EQ(entry.command, (installed() / "tavelquorn_stdio").string());
      EXPECT_NE(std::find(entry.env.begin(), entry.env.end(), "TAVELQUORN_DIR=" + shell.store.string()), entry.env.end());
      std::vector<std::string> client = client_env();
      client.push_back(tq::testing::sdk_default_environment(entry.env));
      const std::string note = "the keeper logs the lamp for " + config.filename().string() + " of " + shell.variable;
      {
        tq::testing::SdkClient sdk({entry.command}, client, *modules);
        if (!sdk.connected()) {
          sdk.finish();
          FAIL() << "the SDK client did not connect: " << sdk.err();
        }
        const json remembered = sdk.step({{"op", "call"}, {"name", "remember"}, {"arguments", {{"text", note}}}});
        ASSERT_EQ(remembered.value("ok", false), true) << remembered.dump();
        EXPECT_TRUE(sdk.finish()) << sdk.err();
      }
      const ProgramRun recall = in_shell("tavelquorn_admin", {"recall", "keeper", "logs", "the", "lamp", "-k", "20"});
      EXPECT_EQ(recall.exit_code, 0) << recall.out << recall.err;
      EXPECT_TRUE(says(recall.out, note)) << recall.out;
    }
    EXPECT_FALSE(fs::exists(data())) << "a daemon served the default store";
    const ProgramRun stop = in_shell("tavelquorn_uninstall", {"--stop-daemon-only"});
    EXPECT_EQ(stop.exit_code, 0) << stop.out;
  }
}

// The uninstaller run from a shell whose XDG_DATA_HOME names another store
// than the default one that an AI client's daemon serves, with a second
// daemon of the installation on a store nothing names: it stops both
// before it removes the programs they run from, and names every store that
// holds memories, with the daily backups and the re-embed's copy.
TEST_F(ClientEntryTest, TheUninstallerFromAShellNamingAnotherStoreStopsEveryDaemonAndNamesEveryStore) {
  const auto modules = tq::testing::mcp_sdk_modules();
  ASSERT_TRUE(modules) << tq::testing::kSdkMissing;
  const ProgramRun installing = install(TQ_BIN_DIR, {{"TAVELQUORN_MODEL_PATH", daemon::testing::tiny_embed_model()}});
  ASSERT_EQ(installing.exit_code, 0) << installing.err;
  write_desktop_entry();
  {
    std::vector<std::string> env = client_env();
    env.push_back(tq::testing::sdk_default_environment());
    tq::testing::SdkClient client({(installed() / "tavelquorn_stdio").string()}, env, *modules);
    ASSERT_TRUE(client.connected()) << client.err();
    const json remembered =
        client.step({{"op", "call"}, {"name", "remember"}, {"arguments", {{"text", "the keeper logs the lamp"}}}});
    ASSERT_EQ(remembered.value("ok", false), true) << remembered.dump();
    EXPECT_TRUE(client.finish()) << client.err();
  }
  ASSERT_EQ(holder_program(), installed() / "tavelquorn_daemon");
  const fs::path backups = data().parent_path() / "backups";
  const fs::path copy = data().parent_path() / "data.pre-migration-1700000000000";
  fs::create_directories(backups);
  fs::create_directories(copy);
  // A daemon of the installation that someone started by hand on a store of
  // their own.
  const fs::path own = fs::canonical(sandbox_.root()) / "home" / "own-store";
  fs::create_directories(own);
  std::vector<std::string> own_env = client_env();
  own_env.push_back("TAVELQUORN_DIR=" + own.string());
  ASSERT_EQ(tq::testing::run_program((installed() / "tavelquorn_stdio").string(), {}, 1 << 20, own_env).exit_code, 0);
  ASSERT_TRUE(store::is_store_locked(own, store::FileSystem::real()));

  std::vector<std::string> shell;
  for (const std::string& entry : client_env())
    if (!entry.starts_with("XDG_DATA_HOME=")) shell.push_back(entry);
  const fs::path moved = home() / "moved-data" / "TavelQuorn" / "data";
  shell.push_back("XDG_DATA_HOME=" + (home() / "moved-data").string());
  const ProgramRun run = tq::testing::run_program((installed() / "tavelquorn_uninstall").string(), {}, 1 << 20, shell);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(says(run.out, "  nothing appears to be running for " + moved.string() + ".\n")) << run.out;
  for (const fs::path& served : {data(), own}) {
    EXPECT_TRUE(says(run.out, "  a daemon serves " + served.string() + " too; stopping it.\n")) << run.out;
    EXPECT_FALSE(store::is_store_locked(served, store::FileSystem::real())) << served;
  }
  EXPECT_TRUE(says(run.out, "  removed " + installed().string() + ".\n")) << run.out;
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_TRUE(says(run.out, "\nDone. Data directory: " + data().string() + "\nDaily backups: " + backups.string() +
                                "\nA copy of the store a re-embed made: " + copy.string() + "\nData directory: " +
                                own.string() + "\n"))
      << run.out;
  EXPECT_FALSE(says(run.out, "No TavelQuorn data was found")) << run.out;
}

// A daemon of another installation keeps the installed tools outside; each
// step it refuses fails, naming it and what to do.
TEST_F(ClientEntryTest, AnotherInstallationsDaemonIsNamedByEveryStepItRefuses) {
  const ProgramRun installing = install(TQ_BIN_DIR, {{"TAVELQUORN_MODEL_PATH", daemon::testing::tiny_embed_model()}});
  ASSERT_EQ(installing.exit_code, 0) << installing.err;
  // Written before the daemon runs: the entry is, its token is not.
  (void)installed_tool("tavelquorn_admin", {"setup", "cursor"});
  ASSERT_TRUE(says(tq::testing::file_text(cursor_json()), "tavelquorn_stdio"));
  DaemonProcess other(sandbox_);
  ASSERT_TRUE(other.wait_until_listening());
  const std::string named = "the running daemon is " + sandbox_.daemon_program().string() +
                            ", another installation's program; stop it (Ctrl+C where it runs in a terminal, or " +
                            (sandbox_.install_dir() / "tavelquorn_uninstall").string() +
                            " --stop-daemon-only) and try again";

  const fs::path key = sandbox_.root() / "backup.key";
  ASSERT_EQ(installed_tool("tavelquorn_backup", {"keygen", key.string()}).exit_code, 0);
  struct Step {
    std::string program;
    std::vector<std::string> args;
  };
  const std::vector<Step> steps = {
      {"tavelquorn_admin", {"setup", "tokens"}},
      {"tavelquorn_admin", {"setup", "tokens", "--mint", "ci"}},
      {"tavelquorn_admin", {"reclaim"}},
      {"tavelquorn_admin", {"daemon", "restart"}},
      {"tavelquorn_backup",
       {"snapshot", "--store-dir", data().string(), "--dest", (sandbox_.root() / "snapshots").string(), "--key-file",
        key.string()}},
      {"tavelquorn_uninstall", {}},
  };
  for (const Step& step : steps) {
    std::string line = step.program;
    for (const std::string& arg : step.args) line += " " + arg;
    SCOPED_TRACE(line);
    const ProgramRun run = installed_tool(step.program, step.args);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    const std::string said = run.out + run.err;
    EXPECT_TRUE(says(said, named)) << said;
    for (const char* wrong : {"is TavelQuorn running", "uninstall anyway", "Done."})
      EXPECT_FALSE(says(said, wrong)) << wrong << " in:\n" << said;
  }
  // Nothing was taken away, and the other daemon still serves.
  EXPECT_TRUE(fs::is_regular_file(installed() / "tavelquorn_stdio"));
  EXPECT_TRUE(says(tq::testing::file_text(cursor_json()), "tavelquorn_stdio"));
  EXPECT_EQ(holder_program(), sandbox_.daemon_program());
}

// A memory remembered, then found again by its words, through the Claude
// Desktop entry's command started as that client starts it.
class DesktopEntryMemoryTest : public ClientEntryTest {
 protected:
  DesktopEntryMemoryTest() : modules_(tq::testing::mcp_sdk_modules()) {
    fs::create_directories(desktop_json().parent_path());
    std::ofstream(desktop_json())
        << json{{"mcpServers", {{"tavelquorn", {{"command", (installed() / "tavelquorn_stdio").string()}}}}}}.dump(2);
  }

  // The result of one tool call in a session of the entry, started with
  // the SDK's default variables of the person's environment; ended, and
  // the daemon it started stopped, before returning. Null when the session
  // did not start.
  json call_through_entry(const std::string& tool, const json& arguments) {
    const ClientEntry entry = entry_in(desktop_json());
    std::vector<std::string> env = client_env();
    env.push_back(tq::testing::sdk_default_environment(entry.env));
    json result;
    {
      tq::testing::SdkClient client({entry.command}, env, *modules_);
      if (!client.connected()) {
        client.finish();
        return result;
      }
      result = client.step({{"op", "call"}, {"name", tool}, {"arguments", arguments}});
      EXPECT_TRUE(client.finish()) << client.err();
    }
    EXPECT_EQ(holder_program(), installed() / "tavelquorn_daemon");
    const ProgramRun stop = installed_tool("tavelquorn_uninstall", {"--stop-daemon-only"});
    EXPECT_EQ(stop.exit_code, 0) << stop.out;
    return result;
  }
  bool recalled(const std::string& note) {
    const json found = call_through_entry("recall", {{"query", "keeper logs the lamp"}});
    return found.is_object() && found.value("ok", false) && says(found["result"].dump(), note);
  }

  // The reason the last start gave, as `status` shows and records it.
  std::string refusal_status_shows() {
    const ProgramRun status = installed_tool("tavelquorn_admin", {"status"});
    EXPECT_EQ(status.exit_code, 1) << status.out;
    const json report = json::parse(installed_tool("tavelquorn_admin", {"status", "--json"}).out, nullptr, false);
    if (report.is_discarded() || !report["last_start_failure"]["reason"].is_string()) return {};
    const std::string reason = report["last_start_failure"]["reason"];
    EXPECT_TRUE(says(status.out, "): " + reason + "\n")) << status.out;
    return reason;
  }

  const std::optional<fs::path> modules_;
};

// The re-embed as a person runs it after the install: the installed tool,
// then the build's, the new model named as its usage says, the daemon
// stopped, each on the store the one before left. Every daemon an AI client
// starts then serves the re-embedded store, because the re-embed pointed
// the install's model link at the new model and said so; the build's
// program has no model link beside it, and points the installation's. A
// re-embed of a store no entry serves (a copy of the clients' one) leaves
// the link to the store the clients do serve, which they go on reading.
TEST_F(DesktopEntryMemoryTest, AfterAReembedTheEntryServesTheStoreOnTheNewModel) {
  ASSERT_TRUE(modules_) << tq::testing::kSdkMissing;
  const fs::path first = fs::canonical(daemon::testing::tiny_embed_model());
  const ProgramRun installing = install(TQ_BIN_DIR, {{"TAVELQUORN_MODEL_PATH", first.string()}});
  ASSERT_EQ(installing.exit_code, 0) << installing.err;
  const std::string note = "the keeper logs the lamp before the re-embed";
  ASSERT_EQ(call_through_entry("remember", {{"text", note}}).value("ok", false), true);
  const fs::path unserved = sandbox_.root() / "elsewhere" / "data";
  fs::create_directories(unserved.parent_path());
  fs::copy(data(), unserved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

  const fs::path link = installed() / "model.gguf";
  const struct {
    const char* program;
    fs::path folder;
    int seed;
    fs::path store;
    bool relinked;
  } reembeds[] = {{"installed", installed(), 2, data(), true},
                  {"build's", TQ_BIN_DIR, 3, data(), true},
                  {"installed, on a store no entry serves", installed(), 4, unserved, false}};
  for (const auto& run : reembeds) {
    SCOPED_TRACE(run.program);
    const fs::path model =
        other_model(sandbox_.root() / "new-models" / ("embed-" + std::to_string(run.seed) + ".gguf"), run.seed);
    if (run.folder != installed()) ASSERT_FALSE(fs::exists(fs::symlink_status(run.folder / "model.gguf")));
    const fs::path linked_before = fs::read_symlink(link);
    const ProgramRun reembedded = reembed(run.folder, model, run.store);
    ASSERT_EQ(reembedded.exit_code, 0) << reembedded.err;
    EXPECT_EQ(fs::read_symlink(link), run.relinked ? model : linked_before);
    EXPECT_EQ(says(reembedded.err, "[tavelquorn-reembed] a daemon that an AI client starts runs with " +
                                       model.string() + " from now on (linked as " + link.string() + ")\n"),
              run.relinked)
        << reembedded.err;

    EXPECT_TRUE(recalled(note));
    const ProgramRun status = installed_tool("tavelquorn_admin", {"status"});
    EXPECT_FALSE(says(status.out, "written with")) << status.out;
  }
}

// A model.gguf the person put beside the daemon is theirs: the re-embed
// leaves it and says that AI clients' daemons refuse the store until the
// new model takes its place.
TEST_F(DesktopEntryMemoryTest, AReembedLeavesAModelFileThePersonPutThereAndSaysWhatItMeans) {
  ASSERT_TRUE(modules_) << tq::testing::kSdkMissing;
  fs::create_directories(installed());
  const fs::path own = installed() / "model.gguf";
  fs::copy_file(daemon::testing::tiny_embed_model(), own);
  const ProgramRun installing = install(TQ_BIN_DIR, {});
  ASSERT_EQ(installing.exit_code, 0) << installing.err;
  ASSERT_EQ(call_through_entry("remember", {{"text", "the keeper logs the lamp in the person's own model"}})
                .value("ok", false),
            true);

  const fs::path second = other_model(sandbox_.root() / "new-models" / "second-embed.gguf");
  const ProgramRun reembedded = reembed(installed(), second);
  ASSERT_EQ(reembedded.exit_code, 0) << reembedded.err;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(own)));
  EXPECT_TRUE(says(reembedded.err, "[tavelquorn-reembed] left " + own.string() +
                                       " alone: it is not a link; a daemon that an AI client starts runs with it "
                                       "and refuses " + data().string() + " until " + second.string() +
                                       " (or a link to it) takes its place\n"))
      << reembedded.err;
}

// A model this system's Claude Desktop entry names is the person's setting,
// which every AI client's daemon takes: the re-embed changes neither it nor
// the install's link, and says which setting to change to what.
TEST_F(DesktopEntryMemoryTest, AReembedNamesTheClaudeDesktopEntrysModelThatStillNamesTheOldOne) {
  ASSERT_TRUE(modules_) << tq::testing::kSdkMissing;
  const fs::path first = fs::canonical(daemon::testing::tiny_embed_model());
  const ProgramRun installing = install(TQ_BIN_DIR, {{"TAVELQUORN_MODEL_PATH", first.string()}});
  ASSERT_EQ(installing.exit_code, 0) << installing.err;
  const std::string entry =
      json{{"mcpServers",
            {{"tavelquorn",
              {{"command", (installed() / "tavelquorn_stdio").string()},
               {"env", {{"TAVELQUORN_MODEL_PATH", first.string()}}}}}}}}
          .dump(2);
  std::ofstream(desktop_json()) << entry;
  ASSERT_EQ(call_through_entry("remember", {{"text", "the keeper logs the lamp as the entry says"}}).value("ok", false),
            true);

  const fs::path second = other_model(sandbox_.root() / "new-models" / "second-embed.gguf");
  const ProgramRun reembedded = reembed(installed(), second);
  ASSERT_EQ(reembedded.exit_code, 0) << reembedded.err;
  EXPECT_EQ(fs::read_symlink(installed() / "model.gguf"), first);
  EXPECT_EQ(tq::testing::file_text(desktop_json()), entry);
  EXPECT_TRUE(says(reembedded.err, "[tavelquorn-reembed] this system's Claude Desktop entry names " + first.string() +
                                       " as the embedding model, so a daemon that an AI client starts refuses " +
                                       data().string() + ": set TAVELQUORN_MODEL_PATH in that entry's \"env\" to " +
                                       second.string() + "\n"))
      << reembedded.err;
}

// An install run after a re-embed with the model the store had before
// points the install's link at the old model, so the entry's daemon refuses
// the store. The refusal, and `status`, name the model the store needs when
// it is where the re-embed loaded it (the store notes it) or beside the file
// the link points to, and the install command that records it (which, run
// as told, brings the memories back); when it is nowhere TavelQuorn looks,
// that command with the file left to the person; the re-embed back comes
// after.
TEST_F(DesktopEntryMemoryTest, AnInstallOfAnotherModelThanTheStoresIsRefusedWithTheCommandThatRecordsIt) {
  ASSERT_TRUE(modules_) << tq::testing::kSdkMissing;
  const fs::path kept = sandbox_.root() / "person-models";
  fs::create_directories(kept);
  const fs::path first = kept / "first-embed.gguf";
  fs::copy_file(daemon::testing::tiny_embed_model(), first);
  const ProgramRun installing = install(TQ_BIN_DIR, {{"TAVELQUORN_MODEL_PATH", first.string()}});
  ASSERT_EQ(installing.exit_code, 0) << installing.err;
  const std::string note = "the keeper logs the lamp under another model";
  ASSERT_EQ(call_through_entry("remember", {{"text", note}}).value("ok", false), true);

  const fs::path loaded = other_model(sandbox_.root() / "new-models" / "second-embed.gguf");
  const ProgramRun reembedded = reembed(TQ_BIN_DIR, loaded);
  ASSERT_EQ(reembedded.exit_code, 0) << reembedded.err;
  const fs::path link = installed() / "model.gguf";
  ASSERT_EQ(fs::read_symlink(link), loaded);
  const ProgramRun reinstalled = install(TQ_BIN_DIR, {{"TAVELQUORN_MODEL_PATH", first.string()}});
  ASSERT_EQ(reinstalled.exit_code, 0) << reinstalled.err;
  ASSERT_EQ(fs::read_symlink(link), fs::canonical(first));

  const std::string opening = "TavelQuorn was started with the embedding model " + link.string() +
                              ", but the memories in " + data().string() + " were written with ";
  const std::string reembed_back = " To move every memory to model.gguf instead, re-embed the store: "
                                   "`tavelquorn_reembed " + data().string() + "` with TAVELQUORN_MODEL_PATH set to " +
                                   link.string() + ".";
  const std::string clients = "AI clients start TavelQuorn with the model the installation links as " +
                              link.string() + ": record ";
  const auto named = [&](const fs::path& model) {
    return opening + model.filename().string() + " (" + model.string() + "). The model path is most likely wrong: " +
           clients + model.string() + " there by running `TAVELQUORN_MODEL_PATH=" + model.string() +
           " scripts/install` in TavelQuorn's source folder, then start TavelQuorn again." + reembed_back;
  };
  const fs::path beside = kept / "second-embed.gguf";
  const fs::path away = sandbox_.root() / "away" / "second-embed.gguf";
  fs::create_directories(away.parent_path());

  // Where the re-embed loaded it.
  EXPECT_TRUE(call_through_entry("recall", {{"query", "keeper"}}).is_null());
  EXPECT_EQ(refusal_status_shows(), named(loaded));

  // Moved beside the model the link points to.
  fs::rename(loaded, beside);
  EXPECT_TRUE(call_through_entry("recall", {{"query", "keeper"}}).is_null());
  EXPECT_EQ(refusal_status_shows(), named(beside));

  // Nowhere TavelQuorn looks for models.
  fs::rename(beside, away);
  EXPECT_TRUE(call_through_entry("recall", {{"query", "keeper"}}).is_null());
  const std::string unknown = refusal_status_shows();
  const size_t id_at = unknown.find("(its id ");
  ASSERT_NE(id_at, std::string::npos) << unknown;
  EXPECT_EQ(unknown, opening + "another model file, one that is not here " + unknown.substr(id_at, 40) +
                         ", 64 dimensions). The model path may be wrong: " + clients +
                         "the model file this store was written with there by running "
                         "`TAVELQUORN_MODEL_PATH=<that file> scripts/install` in TavelQuorn's source folder, then "
                         "start TavelQuorn again." + reembed_back);

  // Found again, and the command run as told.
  fs::rename(away, beside);
  const ProgramRun recorded = install(TQ_BIN_DIR, {{"TAVELQUORN_MODEL_PATH", beside.string()}});
  ASSERT_EQ(recorded.exit_code, 0) << recorded.err;
  EXPECT_TRUE(recalled(note));
}

}  // namespace
}  // namespace tq::client_config::testing
