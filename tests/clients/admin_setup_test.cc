// `setup` as a user runs it: the admin tool from a sandboxed installation
// (a folder named tavelquorn, as installed), writing into the sandbox's
// home and configuration folders, with tokens minted by the real daemon;
// then clients presenting those tokens to it. Also `setup project` in a
// project folder, and the token step without a daemon.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin_tool.h"
#include "client_config/claude_code_plugin.h"
#include "client_config/client_paths.h"
#include "client_home.h"
#include "common/small_disk.h"

namespace tq::client_config::testing {
namespace {

using nlohmann::ordered_json;

// A Claude Desktop configuration as the app writes it (two-space pretty
// JSON, as this system writes it too): preferences, a
// server of the user's, and this system's entry from an earlier setup.
std::string claude_desktop_fixture(const fs::path& stdio) {
  return "{\n  \"preferences\": {\n    \"quickEntryShortcut\": \"double-tap-option\",\n    \"menuBarEnabled\": false\n"
         "  },\n  \"mcpServers\": {\n    \"filesystem\": {\n      \"command\": \"npx\",\n      \"args\": [\n        "
         "\"-y\",\n        \"@modelcontextprotocol/server-filesystem\",\n        \"/home/me/notes\"\n      ]\n    },\n"
         "    \"tavelquorn\": {\n      \"command\": \"" + stdio.string() + "\"\n    }\n  }\n}";
}

// A setup without a daemon: the entries are written, the tokens are not.
constexpr char kOnlyTheTokensFailed[] = "tavelquorn_admin: the clients are set up, but some clients did not get a token: ";

class AdminSetupTest : public AdminToolTest {
 protected:
  AdminSetupTest() {
    sandbox_.link_program(fs::path(TQ_BIN_DIR) / "tavelquorn_stdio");
    // No home of the real user leaks in.
    sandbox_.env().erase("CLAUDE_CONFIG_DIR");
  }
  fs::path home() const { return sandbox_.root() / "home"; }
  fs::path stdio() const { return sandbox_.install_dir() / "tavelquorn_stdio"; }
  fs::path cursor_json() const { return home() / ".cursor" / "mcp.json"; }
  fs::path desktop_json() const { return sandbox_.root() / "xdg-config" / "Claude" / "claude_desktop_config.json"; }
  fs::path plugin_json() const { return home() / ".claude" / "skills" / "tavelquorn" / ".mcp.json"; }

  // Where an AI client's entry without TAVELQUORN_DIR leads: the default
  // folder under HOME, which is not the sandbox's store.
  fs::path client_default() const { return home() / ".local" / "share" / "TavelQuorn" / "data"; }
  std::string entries_serve_the_store() const {
    return "The entries serve the data folder " + sandbox_.data_dir().string() +
           ", which they name as TAVELQUORN_DIR: an AI client started without it would reach " +
           client_default().string() + ".\n";
  }
  // This system's entry as setup writes it for the sandbox's store.
  ordered_json own_entry(const fs::path& program) const {
    return {{"command", program.string()}, {"env", {{"TAVELQUORN_DIR", sandbox_.data_dir().string()}}}};
  }

  std::optional<std::string> token_in(const fs::path& config) {
    const auto document = ordered_json::parse(file_text(config), nullptr, false);
    const ordered_json::json_pointer at("/mcpServers/tavelquorn/env/TAVELQUORN_CLIENT_TOKEN");
    if (document.is_discarded() || !document.contains(at)) return std::nullopt;
    return document.at(at).get<std::string>();
  }
};

TEST_F(AdminSetupTest, TokensWithNoClientSetUpSkipEveryClientWithoutADaemon) {
  const AdminRun run = admin_on_store({"setup", "tokens"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "Claude Desktop: not set up, skipped\nClaude Code: not set up, skipped\n"
                     "Cursor: not set up, skipped\n");
}

// The entries are written, but a setup whose tokens were not is no success:
// it fails with the reason, not a guess.
TEST_F(AdminSetupTest, WithoutADaemonTheEntriesAreWrittenAndTheMissingTokensFailTheSetup) {
  fs::create_directories(sandbox_.data_dir());
  const AdminRun setup = admin_on_store({"setup", "all"});
  EXPECT_EQ(setup.exit_code, 1) << setup.err;
  EXPECT_NE(setup.out.find("Claude Code: set up at " + (home() / ".claude" / "skills" / "tavelquorn").string() + "\n"),
            std::string::npos)
      << setup.out;
  EXPECT_NE(setup.out.find("Cursor: Registered (" + cursor_json().string() + ")\n"), std::string::npos) << setup.out;
  EXPECT_NE(setup.out.find("Claude Code: no token: "), std::string::npos) << setup.out;
  EXPECT_EQ(setup.err.rfind(std::string(kOnlyTheTokensFailed) + "TavelQuorn isn't running (can't reach its daemon: ", 0),
            0u)
      << setup.err;
  EXPECT_EQ(setup.err.find("is TavelQuorn running?"), std::string::npos) << setup.err;
  EXPECT_EQ(ordered_json::parse(file_text(cursor_json())), (ordered_json{{"mcpServers", {{"tavelquorn", own_entry(stdio())}}}}));

  const AdminRun tokens = admin_on_store({"setup", "tokens"});
  EXPECT_EQ(tokens.exit_code, 1);
  EXPECT_NE(tokens.out.find("Cursor: no token: "), std::string::npos) << tokens.out;
  EXPECT_EQ(tokens.err.rfind("tavelquorn_admin: some clients did not get a token: TavelQuorn isn't running (", 0), 0u)
      << tokens.err;
  const AdminRun mint = admin_on_store({"setup", "tokens", "--mint", "ci"});
  EXPECT_EQ(mint.exit_code, 1);
  EXPECT_EQ(mint.err.rfind("tavelquorn_admin: could not mint a token: TavelQuorn isn't running (", 0), 0u) << mint.err;
  const AdminRun both = admin_on_store({"setup", "tokens", "--revoke", "ci", "--rotate"});
  EXPECT_EQ(both.exit_code, 1);
  EXPECT_EQ(both.err, "tavelquorn_admin: use --revoke on its own; run \"setup tokens\" afterwards to mint new tokens\n");
}

// Before any daemon has run there is no store folder yet: what to do is
// to start TavelQuorn, not a missing file to look for.
TEST_F(AdminSetupTest, BeforeAnyDaemonHasRunTheTokensSayToStartTavelQuornFirst) {
  ASSERT_FALSE(fs::exists(sandbox_.data_dir()));
  const std::string start_first = "TavelQuorn has not run yet (there is no store folder at " +
                                  sandbox_.data_dir().string() + "). Start TavelQuorn first, then try again.";
  const AdminRun setup = admin_on_store({"setup", "all"});
  EXPECT_EQ(setup.exit_code, 1);
  EXPECT_NE(setup.out.find("Cursor: Registered (" + cursor_json().string() + ")\n"), std::string::npos) << setup.out;
  EXPECT_EQ(setup.err, std::string(kOnlyTheTokensFailed) + start_first + "\n");
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
      {{"setup", "tokens"}, "some clients did not get a token: " + start_first},
      {{"setup", "tokens", "--mint", "ci"}, "could not mint a token: " + start_first},
      {{"setup", "tokens", "--revoke", "ci"}, start_first},
  };
  for (const auto& [args, said] : rows) {
    SCOPED_TRACE(args.back());
    const AdminRun run = admin_on_store(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "tavelquorn_admin: " + said + "\n");
    EXPECT_EQ(run.err.find("No such file"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(sandbox_.data_dir()));
}

// Each entry serves the store setup was run for: it names that store as
// TAVELQUORN_DIR when an AI client, which passes on HOME but none of the
// XDG folders, would reach another by itself, and not when it would reach
// this one; an entry an earlier setup pointed at another store is pointed
// at this one, without the token that store's daemon minted.
TEST_F(AdminSetupTest, TheEntriesServeTheStoreSetupWasRunFor) {
  const std::string data = sandbox_.data_dir().string();
  const std::string other = (sandbox_.root() / "other-store").string();
  const auto entry_with = [&](const ordered_json& env) {
    ordered_json entry = {{"command", stdio().string()}};
    if (!env.empty()) entry["env"] = env;
    return ordered_json{{"mcpServers", {{"tavelquorn", entry}}}};
  };
  const std::string named = ", which they name as TAVELQUORN_DIR: an AI client started without it would reach " +
                            client_default().string() + ".\n";
  struct Case {
    std::string name;
    std::string store_dir;               // as typed, from the sandbox's root
    std::optional<ordered_json> before;  // Cursor's entry from an earlier setup
    std::string outcome;
    ordered_json after_env;
    std::string served;
  };
  const std::vector<Case> cases = {
      {"the default store", client_default().string(), std::nullopt, "Registered", ordered_json::object(),
       "The entries serve the data folder " + client_default().string() + ".\n"},
      {"another store", data, std::nullopt, "Registered", {{"TAVELQUORN_DIR", data}},
       "The entries serve the data folder " + data + named},
      {"a store named from the working folder", "rel/data", std::nullopt, "Registered",
       {{"TAVELQUORN_DIR", (sandbox_.root() / "rel/data").string()}},
       "The entries serve the data folder " + (sandbox_.root() / "rel/data").string() + named},
      {"an entry of another store, with its token", data,
       entry_with({{"TAVELQUORN_DIR", other}, {"TAVELQUORN_CLIENT_TOKEN", "tqct_other"}}), "Repaired",
       {{"TAVELQUORN_DIR", data}}, "The entries serve the data folder " + data + named},
      {"an entry of the default store, with its token", data, entry_with({{"TAVELQUORN_CLIENT_TOKEN", "tqct_other"}}),
       "Repaired", {{"TAVELQUORN_DIR", data}}, "The entries serve the data folder " + data + named},
      {"an entry of this store, with its token", data,
       entry_with({{"TAVELQUORN_DIR", data}, {"TAVELQUORN_CLIENT_TOKEN", "tqct_this"}}), "AlreadyConfigured",
       {{"TAVELQUORN_DIR", data}, {"TAVELQUORN_CLIENT_TOKEN", "tqct_this"}},
       "The entries serve the data folder " + data + named},
      {"an entry naming the default store setup runs for", client_default().string(),
       entry_with({{"TAVELQUORN_DIR", other}}), "Repaired", ordered_json::object(),
       "The entries serve the data folder " + client_default().string() + ".\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(cursor_json());
    if (c.before) write_text(cursor_json(), c.before->dump(2));
    const AdminRun run = admin({"setup", "cursor", "--store-dir", c.store_dir}, sandbox_.root());
    EXPECT_NE(run.out.find("Cursor: " + c.outcome + " (" + cursor_json().string() + ")\n" + c.served),
              std::string::npos)
        << run.out << run.err;
    EXPECT_EQ(ordered_json::parse(file_text(cursor_json())), entry_with(c.after_env));
  }
}

const std::string kUsersCursor = "{\n  \"mcpServers\": {\n    \"github\": {\n      \"command\": \"npx\"\n    }\n  }\n}";

// A full disk at the first write: the setup fails and leaves no backup of
// its own; once there is room it succeeds with a whole backup, and the
// restore brings the person's servers back.
TEST_F(AdminSetupTest, AFullDiskAtTheFirstWriteLeavesNoEmptyBackupBehind) {
  tq::testing::SmallDisk disk(home() / ".cursor", 64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small disk here: " << disk.why_not();
  write_text(cursor_json(), kUsersCursor);
  disk.fill();

  const AdminRun full = admin_on_store({"setup", "cursor"});
  EXPECT_EQ(full.exit_code, 1) << full.out;
  EXPECT_NE(full.err.find("Cursor: could not update " + cursor_json().string() + ": No space left on device"),
            std::string::npos)
      << full.err;
  EXPECT_EQ(file_text(cursor_json()), kUsersCursor);
  EXPECT_EQ(names_in(cursor_json().parent_path()), (std::vector<std::string>{".filler", "mcp.json"}));

  disk.make_room();
  // Written; only the token step fails, with no daemon to mint one.
  const AdminRun roomy = admin_on_store({"setup", "cursor"});
  EXPECT_EQ(roomy.err.rfind(kOnlyTheTokensFailed, 0), 0u) << roomy.err;
  EXPECT_EQ(file_text(cursor_json().string() + ".bak-original"), kUsersCursor);

  const AdminRun diff = admin({"repair", "diff", "cursor"});
  EXPECT_EQ(diff.exit_code, 0) << diff.err;
  EXPECT_NE(diff.out.find("-     \"tavelquorn\": {"), std::string::npos) << diff.out;
  const AdminRun restore = admin({"repair", "restore", "cursor", "--full"});
  EXPECT_EQ(restore.exit_code, 0) << restore.err;
  EXPECT_EQ(file_text(cursor_json()), kUsersCursor);
}

// What sits at Cursor's path instead of a file is named, at once: the
// setup and the status the tray runs never wait on a pipe or read a device
// without end.
TEST_F(AdminSetupTest, APipeOrADeviceAtTheConfigPathIsRefusedAtOnce) {
  struct Case {
    std::string name;
    std::string what;
  };
  for (const Case& c : std::vector<Case>{{"pipe", "a named pipe (FIFO)"}, {"zero", "a character device"}}) {
    SCOPED_TRACE(c.name);
    fs::create_directories(cursor_json().parent_path());
    fs::remove(cursor_json());
    if (c.name == "pipe") {
      ASSERT_EQ(::mkfifo(cursor_json().c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", cursor_json());
    }
    const AdminRun setup = admin_on_store({"setup", "cursor"});
    // A writer that comes and goes ends a read that waits on the pipe.
    const int writer = ::open(cursor_json().c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    EXPECT_EQ(setup.exit_code, 1);
    EXPECT_EQ(setup.err, "Cursor: could not update " + cursor_json().string() + ": it is " + c.what +
                             ", not a regular file, so it was not read\n"
                             "tavelquorn_admin: some clients could not be set up\n");
    const AdminRun status = admin_on_store({"status", "--json"});
    EXPECT_EQ(status.exit_code, 1) << status.err;
    const ordered_json report = ordered_json::parse(status.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << status.out;
    EXPECT_EQ(report["clients"]["Cursor"], "detected, not set up");
  }
}

// A configuration kept in dotfiles and linked into place stays a link,
// written through while the folder it names is there and refused, naming
// the target, while it is not.
TEST_F(AdminSetupTest, ADanglingLinkStaysALink) {
  const fs::path dotfiles = sandbox_.root() / "dotfiles" / "cursor" / "mcp.json";
  fs::create_directories(cursor_json().parent_path());
  fs::create_symlink(dotfiles, cursor_json());
  const AdminRun refused = admin_on_store({"setup", "cursor"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Cursor: could not update " + cursor_json().string() + ": it is a link to " +
                             dotfiles.string() + ", whose folder " + dotfiles.parent_path().string() +
                             " doesn't exist, so nothing was written"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(fs::is_symlink(cursor_json()));
  EXPECT_FALSE(fs::exists(dotfiles.parent_path()));

  fs::create_directories(dotfiles.parent_path());
  const AdminRun written = admin_on_store({"setup", "cursor"});
  EXPECT_EQ(written.err.rfind(kOnlyTheTokensFailed, 0), 0u) << written.err;
  EXPECT_TRUE(fs::is_symlink(cursor_json()));
  EXPECT_EQ(ordered_json::parse(file_text(dotfiles)), (ordered_json{{"mcpServers", {{"tavelquorn", own_entry(stdio())}}}}));
}

// A file the setup cannot use is told in a person's words, and is no
// success.
TEST_F(AdminSetupTest, AFileWithARepeatedKeyIsToldInWords) {
  write_text(cursor_json(), R"({"mcpServers": {"a": {"command": "x"}, "a": {"command": "y"}}})");
  const AdminRun run = admin_on_store({"setup", "cursor"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Cursor: " + cursor_json().string() +
                         " couldn't be safely read, so it was left untouched - add a \"tavelquorn\" server to it "
                         "yourself.\ntavelquorn_admin: some clients could not be set up\n");
  EXPECT_EQ(run.out.find("UnreadableExistingConfig"), std::string::npos) << run.out;
}

// Bytes of a path that are not UTF-8 reach the JSON answer as U+FFFD, as
// in every other JSON this system writes; the answer stays valid JSON.
TEST_F(AdminSetupTest, StatusJsonOfAStoreWhosePathIsNotUtf8IsValidJson) {
  const fs::path store = sandbox_.root() / "st\xff" / "data";
  const AdminRun run = admin({"status", "--json", "--store-dir", store.string()});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const ordered_json report = ordered_json::parse(run.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << run.out;
  EXPECT_EQ(report["store_dir"], (sandbox_.root() / "st\xef\xbf\xbd" / "data").string());
  EXPECT_EQ(report["status"], "not_running");
}

// Tokens are required by this store, so the token written into a client's
// entry is what lets that client in.
class AdminTokensWithDaemonTest : public AdminSetupTest {
 protected:
  AdminTokensWithDaemonTest() {
    fs::create_directories(sandbox_.data_dir());
    std::ofstream(sandbox_.data_dir() / "client_identity.json") << R"({"require_tokens":true,"known":[],"tokens":{}})";
    daemon_.emplace(sandbox_);
    EXPECT_TRUE(daemon_->wait_until_listening());
  }
  std::optional<DaemonProcess> daemon_;
};

TEST_F(AdminTokensWithDaemonTest, SetupWritesEachClientsTokenAndOnlyAClientWithItGetsIn) {
  const std::string desktop_before = claude_desktop_fixture(stdio());
  write_text(desktop_json(), desktop_before);
  ::chmod(desktop_json().c_str(), 0644);

  const AdminRun setup = admin_on_store({"setup", "all"});
  ASSERT_EQ(setup.exit_code, 0) << setup.err << setup.out;
  EXPECT_EQ(setup.out, "Claude Code: set up at " + (home() / ".claude" / "skills" / "tavelquorn").string() + "\n" +
                           "Cursor: Registered (" + cursor_json().string() + ")\n" + entries_serve_the_store() +
                           "Claude Desktop: token written\nClaude Code: token written\nCursor: token written\n");
  const auto desktop_token = token_in(desktop_json());
  const auto cursor_token = token_in(cursor_json());
  const auto code_token = token_in(plugin_json());
  ASSERT_TRUE(desktop_token && cursor_token && code_token);
  EXPECT_NE(*desktop_token, *cursor_token);

  // Claude Desktop's file changed only by the env lines, and read back by
  // Python it keeps the user's settings; it is owner-only now that it
  // holds a secret, and its backup holds the file from before.
  const OracleView view = oracle("json", desktop_before, desktop_json());
  ASSERT_TRUE(view.parsed_ok) << view.error;
  EXPECT_EQ(view.parsed["preferences"]["quickEntryShortcut"], "double-tap-option");
  EXPECT_EQ(view.parsed["mcpServers"]["filesystem"]["args"][2], "/home/me/notes");
  EXPECT_EQ(view.parsed["mcpServers"]["tavelquorn"]["env"]["TAVELQUORN_CLIENT_TOKEN"], *desktop_token);
  const std::string command = "      \"command\": \"" + stdio().string() + "\"";
  EXPECT_EQ(view.net, net_change({command + "\n"},
                                 {command + ",\n", "      \"env\": {\n",
                                  "        \"TAVELQUORN_DIR\": \"" + sandbox_.data_dir().string() + "\",\n",
                                  "        \"TAVELQUORN_CLIENT_TOKEN\": \"" + *desktop_token + "\"\n", "      }\n"}));
  EXPECT_EQ(mode_of(desktop_json()), 0600u);
  EXPECT_EQ(file_text(fs::path(desktop_json().string() + ".bak-original")), desktop_before);

  // The daemon lets in the client that presents its token, and knows it by
  // the client's label; without a token the client is refused.
  auto with_token = open_test_client(sandbox_, "cursor-vscode", cursor_token);
  ASSERT_TRUE(with_token.ok()) << with_token.error();
  EXPECT_TRUE(call_test_tool(with_token.value(), "ping", Json::object()).is_object());
  auto without = open_test_client(sandbox_, "cursor-vscode");
  ASSERT_FALSE(without.ok());
  EXPECT_NE(without.error().find("TavelQuorn requires a client token and none was presented"), std::string::npos)
      << without.error();
  auto wrong = open_test_client(sandbox_, "cursor-vscode", std::string("tq_ct_") + std::string(32, 'A'));
  EXPECT_FALSE(wrong.ok());

  // A second run keeps every token; --rotate replaces them all, and the
  // old token no longer lets the client in.
  const AdminRun again = admin_on_store({"setup", "tokens"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "Claude Desktop: already has a token\nClaude Code: already has a token\n"
                       "Cursor: already has a token\n");
  const AdminRun rotate = admin_on_store({"setup", "tokens", "--rotate"});
  EXPECT_EQ(rotate.exit_code, 0) << rotate.err;
  EXPECT_EQ(rotate.out, "Claude Desktop: token written\nClaude Code: token written\nCursor: token written\n");
  EXPECT_NE(token_in(cursor_json()), cursor_token);
  EXPECT_FALSE(open_test_client(sandbox_, "cursor-vscode", cursor_token).ok());
  EXPECT_TRUE(open_test_client(sandbox_, "cursor-vscode", token_in(cursor_json())).ok());
}

// What status shows is what setup acts on: a Claude Desktop file holding
// this system's entry (written by hand, with no Claude Desktop folder to
// find) is set up, and gets its token. The token step touches only the
// tokens and the store they are for: the plugin set up from another
// installation keeps naming it.
TEST_F(AdminTokensWithDaemonTest, StatusAndTheTokenStepAgreeAndTheTokenStepWritesOnlyTokens) {
  write_text(desktop_json(), ordered_json{{"mcpServers", {{"tavelquorn", own_entry(stdio())}}}}.dump(2) + "\n");
  const fs::path elsewhere = sandbox_.root() / "other" / "tavelquorn" / "tavelquorn_stdio";
  write_text(elsewhere, "#!/bin/sh\n");
  ClientEnv env;
  env.home = home();
  const std::optional<ClientPaths> other = ClientPaths::discover(elsewhere, env);
  ASSERT_TRUE(other);
  ASSERT_TRUE(write_claude_code_plugin(*other, std::nullopt).ok());
  const std::string hooks_before = file_text(other->skill_dir() / "hooks" / "hooks.json");

  const AdminRun status = admin_on_store({"status", "--json"});
  const auto report = ordered_json::parse(status.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << status.out << status.err;
  EXPECT_EQ(report["clients"]["Claude Desktop"], "set up") << status.out;

  const AdminRun tokens = admin_on_store({"setup", "tokens"});
  EXPECT_EQ(tokens.exit_code, 0) << tokens.err;
  EXPECT_EQ(tokens.out, "Claude Desktop: token written\nClaude Code: token written\nCursor: not set up, skipped\n");
  EXPECT_TRUE(token_in(desktop_json()));
  const auto code_token = token_in(plugin_json());
  ASSERT_TRUE(code_token);
  EXPECT_EQ(file_text(other->skill_dir() / "hooks" / "hooks.json"), hooks_before);
  ordered_json entry = own_entry(elsewhere);
  entry["env"]["TAVELQUORN_CLIENT_TOKEN"] = *code_token;
  EXPECT_EQ(ordered_json::parse(file_text(plugin_json())), (ordered_json{{"mcpServers", {{"tavelquorn", entry}}}}));
}

// Right after `setup all` (or a rotation), status calls every client it
// set up "set up": the token step leaves each file as setup would write it
// with that token, so neither status nor the tray's Setup window asks for
// an update that would change nothing.
TEST_F(AdminTokensWithDaemonTest, AfterSetupAndARotationStatusCallsEveryClientSetUp) {
  write_text(desktop_json(), claude_desktop_fixture(stdio()) + "\n");
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"setup", "all"}, std::vector<std::string>{"setup", "tokens", "--rotate"}}) {
    const AdminRun run = admin_on_store(step);
    ASSERT_EQ(run.exit_code, 0) << step.back() << ": " << run.err << run.out;
    const AdminRun status = admin_on_store({"status", "--json"});
    const auto report = ordered_json::parse(status.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << status.out << status.err;
    for (const char* client : {"Claude Code", "Claude Desktop", "Cursor"}) {
      EXPECT_EQ(report["clients"][client], "set up") << step.back() << ": " << client;
    }
  }
  // A file that ended in a line break still does.
  EXPECT_EQ(file_text(desktop_json()).back(), '\n');
}

// Setup from a shell naming a store where nothing has run yet, beside
// entries of a store that works: those entries stay as they are (their
// tokens too), and setup fails saying what to run; once the person makes
// the store's folder, setup points the entries at it.
TEST_F(AdminTokensWithDaemonTest, ForAStoreNotYetMadeTheWorkingEntriesStayAndSetupSaysWhatToRun) {
  ASSERT_EQ(admin_on_store({"setup", "all"}).exit_code, 0);
  const std::string plugin_before = file_text(plugin_json());
  const std::string cursor_before = file_text(cursor_json());
  ASSERT_TRUE(token_in(cursor_json()));
  const fs::path alt = sandbox_.root() / "alt";
  sandbox_.env()["TAVELQUORN_DIR"] = alt.string();

  const AdminRun refused = admin({"setup", "all"});
  EXPECT_EQ(refused.exit_code, 1);
  const std::string data = sandbox_.data_dir().string();
  EXPECT_EQ(refused.out, "Claude Code: left as it is, serving the data folder " + data +
                             "\nCursor: left as it is, serving the data folder " + data + "\n");
  EXPECT_EQ(refused.err, "tavelquorn_admin: nothing has run at " + alt.string() +
                             " yet (there is no store folder there), so entries that serve " + data +
                             " were left as they are. To begin a new store there, run \"mkdir -p " + alt.string() +
                             "\" and this setup again; to keep the store they serve, run this setup with --store-dir " +
                             data + ".\n");
  EXPECT_EQ(file_text(plugin_json()), plugin_before);
  EXPECT_EQ(file_text(cursor_json()), cursor_before);
  EXPECT_FALSE(fs::exists(alt));

  fs::create_directories(alt);
  const AdminRun made = admin({"setup", "all"});
  EXPECT_NE(made.out.find("Cursor: Repaired ("), std::string::npos) << made.out << made.err;
  EXPECT_EQ(ordered_json::parse(file_text(plugin_json()))["mcpServers"]["tavelquorn"]["env"]["TAVELQUORN_DIR"],
            alt.string());
}

// Status speaks of one store: an entry that serves another is named with
// the store it serves, from a shell naming the default store as from one
// naming the entries' own.
TEST_F(AdminTokensWithDaemonTest, StatusNamesTheStoreAnEntryServesWhenItIsAnotherOne) {
  ASSERT_EQ(admin_on_store({"setup", "all"}).exit_code, 0);
  // A shell that names no store and moves no XDG folder: the default store.
  sandbox_.env().erase("TAVELQUORN_DIR");
  sandbox_.env().erase("XDG_DATA_HOME");
  const std::string elsewhere =
      "set up for the data folder " + sandbox_.data_dir().string() + ", not this one";
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
      {{"status", "--json"}, elsewhere},
      {{"status", "--json", "--store-dir", sandbox_.data_dir().string()}, "set up"},
  };
  for (const auto& [args, said] : rows) {
    SCOPED_TRACE(args.back());
    const AdminRun status = admin(args);
    const auto report = ordered_json::parse(status.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << status.out << status.err;
    EXPECT_EQ(report["clients"]["Claude Code"], said) << status.out;
    EXPECT_EQ(report["clients"]["Cursor"], said) << status.out;
  }
  const AdminRun shown = admin({"status"});
  EXPECT_NE(shown.out.find("    Cursor: " + elsewhere + "\n"), std::string::npos) << shown.out;
}

// A token minted by another store's daemon, in an entry that serves that
// store, is no token of this one: the token step points the entry at this
// store with a token of its own, which lets the client in.
TEST_F(AdminTokensWithDaemonTest, AnEntryOfAnotherStoreGetsThisStoresTokenAndIsPointedAtIt) {
  write_text(cursor_json(), ordered_json{{"mcpServers",
                                          {{"tavelquorn",
                                            {{"command", stdio().string()},
                                             {"env", {{"TAVELQUORN_CLIENT_TOKEN", "tqct_of_the_default_store"}}}}}}}}
                                .dump(2));
  const AdminRun run = admin_on_store({"setup", "tokens"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "Claude Desktop: not set up, skipped\nClaude Code: not set up, skipped\nCursor: token written\n");
  const auto token = token_in(cursor_json());
  ASSERT_TRUE(token);
  ordered_json entry = own_entry(stdio());
  entry["env"]["TAVELQUORN_CLIENT_TOKEN"] = *token;
  EXPECT_EQ(ordered_json::parse(file_text(cursor_json())), (ordered_json{{"mcpServers", {{"tavelquorn", entry}}}}));
  EXPECT_TRUE(open_test_client(sandbox_, "cursor-vscode", token).ok());
}

TEST_F(AdminTokensWithDaemonTest, AHandEditedEntryIsLeftAloneAndATokenItHoldsAlreadyLeavesTheFileUntouched) {
  // Cursor's entry carries an extra variable: the user's own edit.
  const std::string edited = "{\n  \"mcpServers\": {\n    \"tavelquorn\": {\n      \"command\": \"" + stdio().string() +
                             "\",\n      \"env\": {\n        \"TAVELQUORN_CLIENT_TOKEN\": \"x\",\n        \"DEBUG\": "
                             "\"1\"\n      }\n    }\n  }\n}";
  write_text(cursor_json(), edited);
  write_text(desktop_json(), claude_desktop_fixture(stdio()));
  const AdminRun run = admin_on_store({"setup", "tokens", "--rotate"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "Claude Desktop: token written\nClaude Code: not set up, skipped\n"
                     "Cursor: edited by hand, left alone\n");
  EXPECT_EQ(file_text(cursor_json()), edited);
  EXPECT_FALSE(fs::exists(cursor_json().string() + ".bak-original"));

  // The same file with an extra member in Claude Desktop's entry: its path
  // is named and no "token written" follows.
  const std::string desktop_edited = file_text(cursor_json());
  write_text(desktop_json(), desktop_edited);
  const AdminRun desktop = admin_on_store({"setup", "tokens", "--rotate"});
  EXPECT_EQ(desktop.out.rfind("Claude Desktop: " + desktop_json().string() + " was edited by hand, left alone\n"
                              "Claude Code: not set up, skipped\n", 0),
            0u)
      << desktop.out;
  EXPECT_EQ(file_text(desktop_json()), desktop_edited);
}

TEST_F(AdminTokensWithDaemonTest, MintPrintsOneTokenForATrimmedLabelAndRevokeSaysWhatRemains) {
  const std::vector<std::pair<std::string, int>> labels = {
      {std::string(65, 'a'), 1}, {"", 1}, {"   ", 1}, {"ci\tbot", 1}, {std::string(64, 'b'), 0}};
  for (const auto& [label, code] : labels) {
    SCOPED_TRACE(label);
    const AdminRun run = admin_on_store({"setup", "tokens", "--mint", label});
    EXPECT_EQ(run.exit_code, code) << run.err;
    if (code == 1) {
      EXPECT_EQ(run.err, "tavelquorn_admin: the label must be 1 to 64 characters with no control characters\n");
    }
  }
  const AdminRun mint = admin_on_store({"setup", "tokens", "--mint", "  ci bot "});
  ASSERT_EQ(mint.exit_code, 0) << mint.err;
  EXPECT_EQ(mint.out.rfind("Token for \"ci bot\" (shown once, copy it now; minting again for the same label replaces "
                           "it):\n  ",
                           0),
            0u)
      << mint.out;
  const std::string token = mint.out.substr(mint.out.find("\n  ") + 3, mint.out.find('\n', mint.out.find("\n  ") + 3) -
                                                                           mint.out.find("\n  ") - 3);
  EXPECT_NE(mint.out.find("    export TAVELQUORN_CLIENT_TOKEN=" + token + "\n"), std::string::npos);
  EXPECT_NE(mint.out.find("    TAVELQUORN_CLIENT_TOKEN = \"" + token + "\"\n"), std::string::npos);
  EXPECT_TRUE(open_test_client(sandbox_, "ci-runner", token).ok());

  const AdminRun revoke = admin_on_store({"setup", "tokens", "--revoke", "ci bot"});
  EXPECT_EQ(revoke.exit_code, 0) << revoke.err;
  EXPECT_EQ(revoke.out, "Revoked the token for \"ci bot\".\nTokens remain for: " + std::string(64, 'b') + "\n");
  EXPECT_FALSE(open_test_client(sandbox_, "ci-runner", token).ok());
  // A label with no token (revoked already, or typed wrong) is a failure a
  // script can see.
  for (const std::string label : {"ci bot", "ci-bot"}) {
    SCOPED_TRACE(label);
    const AdminRun none = admin_on_store({"setup", "tokens", "--revoke", label});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.out, "Tokens remain for: " + std::string(64, 'b') + "\n");
    EXPECT_EQ(none.err, "tavelquorn_admin: no token was minted for \"" + label + "\"; nothing to revoke\n");
  }
}

// `setup project` from a project folder.
class AdminSetupProjectTest : public AdminSetupTest {
 protected:
  fs::path project() const { return sandbox_.root() / "code" / "My App"; }
  AdminRun bind(const std::string& partition) {
    fs::create_directories(project());
    return admin_on_store({"setup", "project", "--partition", partition}, project());
  }
  fs::path mcp_json() const { return project() / ".mcp.json"; }
};

TEST_F(AdminSetupProjectTest, BindsTheEntryAndRegistersTheProjectsSources) {
  const AdminRun run = bind(" work ");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The name as it is bound, without the blanks typed around it.
  EXPECT_EQ(run.out, "Bound this project to partition \"work\" in ./.mcp.json\n"
                     "The project's entry serves the data folder " + sandbox_.data_dir().string() +
                         ", which it names as TAVELQUORN_DIR: an AI client started without it would reach " +
                         client_default().string() + ".\n"
                         "Registered Claude Code sources: claude-code-my-app\n");
  EXPECT_EQ(file_text(mcp_json()), "{\n  \"mcpServers\": {\n    \"tavelquorn\": {\n      \"command\": \"" +
                                       stdio().string() +
                                       "\",\n      \"env\": {\n        \"TAVELQUORN_PARTITION\": \"work\",\n        "
                                       "\"TAVELQUORN_DIR\": \"" + sandbox_.data_dir().string() + "\"\n      }\n    "
                                       "}\n  }\n}\n");
  const auto registry = nlohmann::json::parse(file_text(sandbox_.data_dir() / "connectors.json"));
  ASSERT_EQ(registry["connectors"].size(), 1u) << registry.dump();
  EXPECT_EQ(registry["connectors"][0]["connector_id"], "claude-code-my-app");
  EXPECT_EQ(registry["connectors"][0]["root"], fs::canonical(project()).string());
  EXPECT_EQ(registry["connectors"][0]["kind"], "claude-code");
  // The same trimmed name the entry binds.
  EXPECT_EQ(registry["connectors"][0]["pending_partition"], "work");

  // With the project's Claude Code memory folder, its connector comes too;
  // the user's other servers in the file stay as they were.
  std::string encoded = fs::canonical(project()).string();
  for (char& c : encoded) c = (c == '/' || c == '.') ? '-' : c;
  fs::create_directories(home() / ".claude" / "projects" / encoded / "memory");
  write_text(mcp_json(), R"({"mcpServers": {"db": {"command": "pg-mcp"}, "tavelquorn": {"env": "inline"}}})");
  const AdminRun again = bind("home");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("Registered Claude Code sources: claude-code-my-app, claude-code-my-app-memory\n"),
            std::string::npos)
      << again.out;
  EXPECT_EQ(ordered_json::parse(file_text(mcp_json())),
            ordered_json::parse(R"({"mcpServers": {"db": {"command": "pg-mcp"}, "tavelquorn": {"env": "inline", )"
                                R"("command": ")" + stdio().string() + R"("}}})"));
}

TEST_F(AdminSetupProjectTest, AFileItCannotSafelyChangeIsLeftAsItWas) {
  struct Case {
    std::string name;
    std::string content;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"array", "[1, 2]", ".mcp.json is not a JSON object"},
      {"not json", "{\"mcpServers\": ", ".mcp.json is not valid JSON: "},
      {"servers not an object", R"({"mcpServers": []})", ".mcp.json has an mcpServers value that is not an object"},
      {"entry of the user's", R"({"mcpServers": {"tavelquorn": {"command": "npx", "args": ["tavelquorn-proxy"]}}})",
       ".mcp.json has a tavelquorn entry that TavelQuorn did not write"},
      {"other program", R"({"mcpServers": {"tavelquorn": {"command": "/opt/proxy/tavelquorn_stdio"}}})",
       ".mcp.json has a tavelquorn entry that TavelQuorn did not write"},
      {"not UTF-8", std::string("{\"note\": \"caf\xe9\"}"), "./.mcp.json is not valid UTF-8 text, so it was left alone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(project());
    write_text(mcp_json(), c.content);
    const AdminRun run = bind("work");
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_EQ(run.err.rfind("tavelquorn_admin: " + c.message, 0), 0u) << run.err;
    EXPECT_EQ(file_text(mcp_json()), c.content);
    EXPECT_TRUE(run.out.empty());
  }
  // Only a missing file means none: a folder in its place is not replaced.
  fs::remove(mcp_json());
  fs::create_directories(mcp_json());
  const AdminRun folder = bind("work");
  EXPECT_EQ(folder.exit_code, 1);
  EXPECT_EQ(folder.err.rfind("tavelquorn_admin: could not read ./.mcp.json: ", 0), 0u) << folder.err;
  EXPECT_TRUE(fs::is_directory(mcp_json()));
  EXPECT_FALSE(fs::exists(sandbox_.data_dir() / "connectors.json"));
}

TEST_F(AdminSetupProjectTest, ABlankFileIsReplacedAndAnEmptyNameRefused) {
  fs::create_directories(project());
  write_text(mcp_json(), " \n\t");
  const AdminRun run = bind("work");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ordered_json::parse(file_text(mcp_json()))["mcpServers"]["tavelquorn"]["env"]["TAVELQUORN_PARTITION"],
            "work");
  const AdminRun empty = bind("  ");
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, "tavelquorn_admin: the partition name is empty\n");
}

// A project whose .mcp.json is a link to a file several projects share:
// the shared file gets the entry and the link stays.
TEST_F(AdminSetupProjectTest, ALinkedFileIsWrittenAtItsTargetAndStaysLinked) {
  const fs::path shared = sandbox_.root() / "shared" / "mcp.json";
  write_text(shared, R"({"mcpServers": {"db": {"command": "pg-mcp"}}})");
  fs::create_directories(project());
  fs::create_symlink(shared, mcp_json());
  const AdminRun run = bind("work");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(fs::is_symlink(mcp_json()));
  EXPECT_EQ(fs::read_symlink(mcp_json()), shared);
  const auto written = ordered_json::parse(file_text(shared));
  EXPECT_EQ(written["mcpServers"]["db"]["command"], "pg-mcp");
  EXPECT_EQ(written["mcpServers"]["tavelquorn"]["env"]["TAVELQUORN_PARTITION"], "work");
}

// A project's .mcp.json linked to a shared file that is not there yet: the
// link stays, written through when its folder is there, refused otherwise.
TEST_F(AdminSetupProjectTest, ADanglingLinkStaysALink) {
  const fs::path shared = sandbox_.root() / "shared" / "mcp.json";
  fs::create_directories(project());
  fs::create_symlink(shared, mcp_json());
  const AdminRun refused = bind("work");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "tavelquorn_admin: could not write .mcp.json: it is a link to " + shared.string() +
                             ", whose folder " + shared.parent_path().string() +
                             " doesn't exist, so nothing was written; create that folder (or check out the files the "
                             "link belongs to), then try again\n");
  EXPECT_TRUE(fs::is_symlink(mcp_json()));

  fs::create_directories(shared.parent_path());
  const AdminRun run = bind("work");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(fs::is_symlink(mcp_json()));
  EXPECT_EQ(ordered_json::parse(file_text(shared))["mcpServers"]["tavelquorn"]["env"]["TAVELQUORN_PARTITION"], "work");
}

// Connector ids count characters, not bytes.
TEST_F(AdminSetupProjectTest, ANonAsciiNameGivesOneDashPerCharacter) {
  const fs::path cafe = sandbox_.root() / "code" / "Caf\u00e9 App";
  fs::create_directories(cafe);
  const AdminRun run = admin_on_store({"setup", "project", "--partition", "work"}, cafe);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("Registered Claude Code sources: claude-code-caf--app\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace tq::client_config::testing
