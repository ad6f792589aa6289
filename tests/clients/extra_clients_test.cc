// The five extra clients: where each is looked for, its state, its setup,
// and Codex's config.toml edited as text and read back by Python's tomllib.
#include <gtest/gtest.h>

#include "client_config/client_setup.h"
#include "client_config/codex_config.h"
#include "client_config/config_file_write.h"
#include "client_config/extra_clients.h"
#include "client_home.h"

namespace tq::client_config::testing {
namespace {

// Adds the quotes but escapes nothing, so the result is a valid TOML string only for a path
// without quotes, backslashes or control characters. The table below uses it for the command
// exactly as setup writes it.
std::string toml_quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// The test makes no client folder itself, so what it checks are candidate places, listed whether
// or not anything exists there. Which of them get written is decided later, at setup.
TEST(ExtraClients, TargetsOnLinux) {
  ClientHome home;
  ClientEnv env = home.env();
  // Has to be set before paths(env) is called, since the context is built from those paths. The
  // file named here then becomes Cline's first target.
  env.cline_settings = home.root() / "cline.json";
  const ExtraClientContext context = extra_client_context(home.paths(env));
  const fs::path h = home.home();

  auto devin = extra_client_targets(ClientId::kDevinDesktop, context);
  // A fatal check, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(devin.size(), 2u);
  EXPECT_EQ(devin[0].config, h / ".codeium" / "windsurf" / "mcp_config.json");
  EXPECT_EQ(devin[1].config, h / ".config" / "devin" / "mcp_config.json");

  auto cline = extra_client_targets(ClientId::kCline, context);
  ASSERT_EQ(cline.size(), 6u);
  EXPECT_EQ(cline[0].config, home.root() / "cline.json");
  // The marker of the file named by the environment is Cline's own settings folder, not the folder
  // that file lies in. A target can therefore count as present while its own parent folder is
  // still missing.
  EXPECT_EQ(cline[0].markers, std::vector<fs::path>{h / ".cline" / "data" / "settings"});
  EXPECT_EQ(cline[2].config, h / ".config" / "Code - Insiders" / "User" / "globalStorage" / kClineExtensionId /
                                 "settings" / "cline_mcp_settings.json");

  EXPECT_EQ(extra_client_targets(ClientId::kGeminiCli, context)[0].config, h / ".gemini" / "settings.json");
  EXPECT_EQ(extra_client_targets(ClientId::kAntigravity, context)[0].config,
            h / ".gemini" / "config" / "mcp_config.json");
  EXPECT_EQ(codex_config_path(context), h / ".codex" / "config.toml");
}

// The .gemini folder alone proves little, as Antigravity's config lies below it too. Only the
// folder is made here, without settings.json, and setup must neither take that for Gemini CLI nor
// create the file.
TEST(ExtraClients, GeminiWithoutSettingsIsNotFoundEvenWithItsFolder) {
  ClientHome home;
  fs::create_directories(home.home() / ".gemini");
  const ClientPaths paths = home.paths();
  EXPECT_EQ(client_setup_state(ClientId::kGeminiCli, paths), ClientSetupState::kNotDetected);
  EXPECT_EQ(install_client(ClientId::kGeminiCli, paths),
            "Gemini CLI was not found on this computer, so nothing was changed.");
  EXPECT_FALSE(fs::exists(home.home() / ".gemini" / "settings.json"));
}

// Two of the six candidates are made present, each in a different way: the file named by the
// environment through its marker folder, and the VS Code one through the extension's storage
// folder.
TEST(ExtraClients, ClineWritesEveryPresentTargetAndNothingElse) {
  ClientHome home;
  ClientEnv env = home.env();
  env.cline_settings = home.root() / "custom" / "cline_mcp_settings.json";
  // This is the marker of the first target. The "custom" folder that will hold its file is not
  // made here, so setup has to create it.
  fs::create_directories(home.home() / ".cline" / "data" / "settings");
  const fs::path code_extension =
      home.home() / ".config" / "Code" / "User" / "globalStorage" / kClineExtensionId;
  // Only the extension's folder is made, without the "settings" folder below it, which setup has
  // to add before it can write the file.
  fs::create_directories(code_extension);
  const ClientPaths paths = home.paths(env);
  EXPECT_EQ(client_setup_state(ClientId::kCline, paths), ClientSetupState::kDetected);

  auto written = setup_extra_client(ClientId::kCline, extra_client_context(paths));
  ASSERT_TRUE(written.ok()) << written.error().message();
  // The whole list is compared, so a target that is missing, or one reported in addition to these
  // two, fails the test.
  const ClientSetupList expected = {{*env.cline_settings, UpsertOutcome::kRegistered},
                                    {code_extension / "settings" / "cline_mcp_settings.json",
                                     UpsertOutcome::kRegistered}};
  EXPECT_EQ(written.value(), expected);
  EXPECT_FALSE(fs::exists(home.home() / ".config" / "Cursor"));
  // The same paths object gave kDetected before the setup, so the state comes from what is on disk
  // at the time of the call.
  EXPECT_EQ(client_setup_state(ClientId::kCline, paths), ClientSetupState::kSetUp);
}

// The first location counts as present through its folder alone, with no config file in it yet.
// Nothing is made at the second one, so it must be passed over.
TEST(ExtraClients, DevinSecondTargetOnlyWhenItsFileExists) {
  ClientHome home;
  fs::create_directories(home.home() / ".codeium" / "windsurf");
  const ClientPaths paths = home.paths();
  const std::string text = install_client(ClientId::kDevinDesktop, paths);
  // The full sentence is compared, so it would also fail if the message named a second file.
  EXPECT_EQ(text, "Added TavelQuorn's MCP server to " +
                      (home.home() / ".codeium" / "windsurf" / "mcp_config.json").string() +
                      ". Restart Devin Desktop, then check that TavelQuorn appears in its MCP servers. Its config "
                      "location has not been confirmed on every version yet.");
  EXPECT_FALSE(fs::exists(home.home() / ".config" / "devin" / "mcp_config.json"));
}

// The store a setup is run for: none, one a client would not find by
// itself, or the one it finds.
enum class Serves { kNothingNamed, kAltStore, kClientsOwn };

// One row of the table: the text setup starts from, the outcome it reports and the lines it
// changes. The last two members have defaults so that rows not concerned with stores can leave
// them out.
struct CodexCase {
  std::string name;
  // "<gone>" stands for a removed installation's program, "<here>" for the
  // installed one, as written in a string; "<program>" for the installed
  // one as setup writes it.
  std::string before;
  // In this table kRegistered means an entry was added and kRepaired that an existing one was
  // edited in place. With kAlreadyConfigured and kUnreadableExistingConfig the file must stay as
  // it was.
  UpsertOutcome expected;
  // The net line change of the write (empty: the file is left as it was).
  std::vector<std::string> removed;
  // An empty list here is also what tells the test that no write is expected, and "removed" is
  // then not looked at. A row that expects a write must therefore list at least one added line.
  std::vector<std::string> added;
  Serves serves = Serves::kNothingNamed;
  // The entry's TAVELQUORN_DIR after the write.
  std::optional<std::string> named = std::nullopt;
};

// Replaces every occurrence and goes on searching behind the inserted value, so a value that
// contains the marker is not expanded again. With marker "<x>" and value "12", "a<x>b<x>" becomes
// "a12b<x>", the search resumes at index 3, and the result is "a12b12". The marker must not be
// empty: it would match at every position and the loop would not end.
std::string fill(std::string text, const std::string& marker, const std::string& value) {
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
  return text;
}

TEST(CodexConfig, EditsAsTextAndReadsBackAsIntended) {
  ClientHome probe;
  // Changed lines are listed whole, with their endings. In the first row the last line has no
  // newline; it gains "\r\n", so it appears as both removed and added, followed by a blank line
  // and the entry in the file's own CRLF. The rows also fix what setup may touch: an env holding
  // only TAVELQUORN_DIR can be changed, but one with any other key makes setup leave the entry
  // alone, even when its command points to a removed program.
  const std::vector<CodexCase> cases = {
      {"comments, env subtable, inline table, CRLF, no final newline",
       "# Codex settings\r\nmodel = \"o4-mini\"\r\n\r\n[mcp_servers.github]\r\ncommand = \"npx\" # runs it\r\n"
       "args = [\"-y\", \"server-github\"]\r\n\r\n[mcp_servers.github.env]\r\nGITHUB_TOKEN = \"x\"\r\n\r\n"
       "[mcp_servers.docs]\r\ncommand = \"docs-mcp\"\r\nenv = { LEVEL = \"debug\" }",
       UpsertOutcome::kRegistered,
       {"env = { LEVEL = \"debug\" }"},
       {"env = { LEVEL = \"debug\" }\r\n", "\r\n", "[mcp_servers.tavelquorn]\r\n", "command = <program>\r\n"}},
      {"empty file", "", UpsertOutcome::kRegistered, {}, {"[mcp_servers.tavelquorn]\n", "command = <program>\n"}},
      {"only white space", " \n\n", UpsertOutcome::kRegistered, {" \n", "\n"},
       {"[mcp_servers.tavelquorn]\n", "command = <program>\n"}},
      {"no servers yet", "model = \"o3\"\n", UpsertOutcome::kRegistered, {},
       {"\n", "[mcp_servers.tavelquorn]\n", "command = <program>\n"}},
      {"servers by dotted keys", "mcp_servers.other.command = \"x\"\n", UpsertOutcome::kRegistered, {},
       {"\n", "[mcp_servers.tavelquorn]\n", "command = <program>\n"}},
      {"stale own entry", "[mcp_servers.tavelquorn]\ncommand = '<gone>' # keep me\n\n[profiles.x]\nmodel = \"o3\"\n",
       UpsertOutcome::kRepaired,
       {"command = '<gone>' # keep me\n"},
       {"command = <program> # keep me\n"}},
      {"stale own entry as an inline table", "[mcp_servers]\ntavelquorn = { command = \"<gone>\" }\n",
       UpsertOutcome::kRepaired,
       {"tavelquorn = { command = \"<gone>\" }\n"},
       {"tavelquorn = { command = <program> }\n"}},
      {"entry with env", "[mcp_servers.tavelquorn]\ncommand = \"<gone>\"\nenv = { A = \"b\" }\n",
       UpsertOutcome::kAlreadyConfigured, {}, {}},
      {"entry of another kind", "[mcp_servers]\ntavelquorn = \"mine\"\n", UpsertOutcome::kAlreadyConfigured, {}, {}},
      {"array of tables", "[[mcp_servers]]\nname = \"x\"\n", UpsertOutcome::kUnreadableExistingConfig, {}, {}},
      {"servers as an inline table", "mcp_servers = { tavelquorn = { command = \"<gone>\" } }\n",
       UpsertOutcome::kUnreadableExistingConfig, {}, {}},
      {"not TOML", "[mcp_servers\n", UpsertOutcome::kUnreadableExistingConfig, {}, {}},
      {"not UTF-8", "model = \"\xff\"\n", UpsertOutcome::kUnreadableExistingConfig, {}, {}},
      {"a new entry naming the store", "model = \"o3\"\n", UpsertOutcome::kRegistered, {},
       {"\n", "[mcp_servers.tavelquorn]\n", "command = <program>\n", "env = { TAVELQUORN_DIR = \"/srv/alt\" }\n"},
       Serves::kAltStore, "/srv/alt"},
      {"a new entry of the store a client finds", "", UpsertOutcome::kRegistered, {},
       {"[mcp_servers.tavelquorn]\n", "command = <program>\n"}, Serves::kClientsOwn},
      {"an own entry of another store", "[mcp_servers.tavelquorn]\ncommand = \"<here>\" # mine\n\n[profiles.x]\nmodel = \"o3\"\n",
       UpsertOutcome::kRepaired, {}, {"env = { TAVELQUORN_DIR = \"/srv/alt\" }\n"}, Serves::kAltStore, "/srv/alt"},
      {"an own entry of another store, CRLF, no final newline", "[mcp_servers.tavelquorn]\r\ncommand = \"<here>\"",
       UpsertOutcome::kRepaired, {"command = \"<here>\""},
       {"command = \"<here>\"\r\n", "env = { TAVELQUORN_DIR = \"/srv/alt\" }"}, Serves::kAltStore, "/srv/alt"},
      {"an own inline entry of another store", "[mcp_servers]\ntavelquorn = { command = \"<here>\" }\n",
       UpsertOutcome::kRepaired, {"tavelquorn = { command = \"<here>\" }\n"},
       {"tavelquorn = { command = \"<here>\", env = { TAVELQUORN_DIR = \"/srv/alt\" } }\n"}, Serves::kAltStore,
       "/srv/alt"},
      {"an own entry naming another store", "[mcp_servers.tavelquorn]\ncommand = \"<here>\"\nenv = { TAVELQUORN_DIR = '/srv/old' }\n",
       UpsertOutcome::kRepaired, {"env = { TAVELQUORN_DIR = '/srv/old' }\n"},
       {"env = { TAVELQUORN_DIR = \"/srv/alt\" }\n"}, Serves::kAltStore, "/srv/alt"},
      {"an own entry naming another store, for the store a client finds",
       "[mcp_servers.tavelquorn]\ncommand = \"<here>\"\n\n[mcp_servers.tavelquorn.env]\nTAVELQUORN_DIR = \"/srv/old\"\n",
       UpsertOutcome::kRepaired, {"TAVELQUORN_DIR = \"/srv/old\"\n"}, {"TAVELQUORN_DIR = \"/srv/default\"\n"},
       Serves::kClientsOwn, "/srv/default"},
      {"a stale own entry of another store", "[mcp_servers.tavelquorn]\ncommand = \"<gone>\"\n",
       UpsertOutcome::kRepaired, {"command = \"<gone>\"\n"},
       {"command = <program>\n", "env = { TAVELQUORN_DIR = \"/srv/alt\" }\n"}, Serves::kAltStore, "/srv/alt"},
      {"an own entry that serves the store",
       "[mcp_servers.tavelquorn]\ncommand = \"<here>\"\nenv = { TAVELQUORN_DIR = \"/srv/alt\" }\n",
       UpsertOutcome::kAlreadyConfigured, {}, {}, Serves::kAltStore},
      {"an entry with more in its env", "[mcp_servers.tavelquorn]\ncommand = \"<here>\"\nenv = { TAVELQUORN_DIR = \"/srv/old\", A = \"b\" }\n",
       UpsertOutcome::kAlreadyConfigured, {}, {}, Serves::kAltStore},
  };
  // The rows supply the quotes around "<gone>" and "<here>", in either TOML style, while
  // "<program>" brings its own. The home is a parameter because the program paths come from it and
  // each case has a new one.
  const auto marked = [&](std::string text, const ClientHome& home) {
    text = fill(text, "<gone>", home.gone_program().string());
    text = fill(text, "<here>", home.program().string());
    return fill(text, "<program>", toml_quoted(home.program()));
  };
  for (const CodexCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case keeps the config and backup of one row from reaching the next.
    ClientHome home;
    // Without this folder setup_codex takes Codex as absent and returns no outcome.
    fs::create_directories(home.home() / ".codex");
    ExtraClientContext context = extra_client_context(home.paths());
    // The first argument is the store to serve, the second the one a client finds by itself. As
    // they differ, the entry has to name "/srv/alt" in its env.
    if (c.serves == Serves::kAltStore) context.entry_store = EntryStore::of("/srv/alt", "/srv/default");
    // With both the same, a new entry gets no env. An entry that already names another store keeps
    // its variable, and the value is corrected to "/srv/default".
    if (c.serves == Serves::kClientsOwn) context.entry_store = EntryStore::of("/srv/default", "/srv/default");
    const fs::path config = codex_config_path(context);
    const std::string before = marked(c.before, home);
    // Rows with empty text that expect a registration start with no file at all, so setup has to
    // create it.
    if (!c.before.empty() || c.expected != UpsertOutcome::kRegistered) write_text(config, before);

    auto outcome = setup_codex(context);
    // There are three levels to unwrap: an error, no value when Codex is absent, and the outcome
    // itself. A config that can't be read is an outcome, not an error, so those rows pass this
    // check too.
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    ASSERT_TRUE(outcome.value().has_value());
    EXPECT_EQ(*outcome.value(), c.expected);
    // For an untouched file the bytes must match and no backup may appear. The checks after this
    // block would not fit such rows: some are not valid TOML, and others keep an entry that
    // differs from the one setup writes.
    if (c.added.empty()) {
      EXPECT_EQ(file_text(config), before);
      EXPECT_FALSE(fs::exists(backup_path_for(config)));
      continue;
    }
    const OracleView view = oracle("toml", before, config);
    ASSERT_TRUE(view.parsed_ok) << view.error;
    // The entry is compared as a whole, so a leftover key, or an env where none is wanted, fails
    // as well.
    nlohmann::json entry = {{"command", home.program().string()}};
    if (c.named) entry["env"] = {{"TAVELQUORN_DIR", *c.named}};
    EXPECT_EQ(view.parsed["mcp_servers"]["tavelquorn"], entry);
    std::vector<std::string> removed, added;
    for (const auto& line : c.removed) removed.push_back(marked(line, home));
    for (const auto& line : c.added) added.push_back(marked(line, home));
    // The comparison above sees only TavelQuorn's entry. This one covers the rest of the file,
    // including comments, spacing and line endings, which parsed values would not show.
    EXPECT_EQ(view.net, net_change(removed, added));
    EXPECT_EQ(codex_entry_state(context), ClientSetupState::kSetUp);
    // Where the row names no store, the file must give nullopt.
    EXPECT_EQ(entry_store_in_file(config), c.named);
    // Written once, the entry serves its store: a second setup leaves it.
    auto again = setup_codex(context);
    ASSERT_TRUE(again.ok() && again.value());
    EXPECT_EQ(*again.value(), UpsertOutcome::kAlreadyConfigured);
  }
}

// The steps share one home and build on each other: first no Codex folder, then two configs
// written one over the other, then an install into the second.
TEST(CodexConfig, StatesAndNotFound) {
  ClientHome home;
  const ExtraClientContext context = extra_client_context(home.paths());
  EXPECT_EQ(codex_entry_state(context), ClientSetupState::kNotDetected);
  auto absent = setup_codex(context);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent.value().has_value()) << "no Codex folder: nothing is written";
  // Has to come before the first write_text, which brings the folder into being.
  EXPECT_FALSE(fs::exists(home.home() / ".codex"));

  // Reading accepts more than editing does: setup refuses this same layout as unreadable in the
  // table above, yet the state finds the entry in it.
  write_text(codex_config_path(context), "mcp_servers = { tavelquorn = { command = \"x\" } }\n");
  EXPECT_EQ(codex_entry_state(context), ClientSetupState::kSetUp) << "an inline table still counts as set up";
  // Replaces the whole file. Another server's entry shows that Codex is there but not that
  // TavelQuorn is set up, so the install that follows has something to add.
  write_text(codex_config_path(context), "[mcp_servers.other]\ncommand = \"x\"\n");
  EXPECT_EQ(codex_entry_state(context), ClientSetupState::kDetected);
  EXPECT_EQ(install_client(ClientId::kCodex, home.paths()),
            "Added TavelQuorn's MCP server to " + codex_config_path(context).string() +
                ". Start a new Codex session to pick up the TavelQuorn tools.");
}

// nullopt stands alike for a missing file, one that does not parse and one without a usable
// command, so a caller can't tell these apart.
TEST(ExtraClients, EntryCommandOfAnyClientsFile) {
  ClientHome home;
  const ExtraClientContext context = extra_client_context(home.paths());
  EXPECT_EQ(extra_client_config_files(ClientId::kCodex, context), std::vector<fs::path>{codex_config_path(context)});
  // All six candidates are listed although the test has made none of them.
  EXPECT_EQ(extra_client_config_files(ClientId::kCline, context).size(), 6u);

  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a.json", std::nullopt},  // no file
      {"b.json", std::nullopt},  // written below as not JSON
      {"c.json", std::string("/x/tavelquorn/tavelquorn_stdio")},
      {"d.json", std::nullopt},  // command of another type
      {"e.TOML", std::string("/y/tavelquorn/tavelquorn_stdio")},
      {"f.toml", std::nullopt},  // servers as an array
  };
  write_text(home.root() / "b.json", "{ nope");
  write_text(home.root() / "c.json", R"({"mcpServers":{"tavelquorn":{"command":"/x/tavelquorn/tavelquorn_stdio"}}})");
  write_text(home.root() / "d.json", R"({"mcpServers":{"tavelquorn":{"command":["x"]}}})");
  // The upper-case extension must still select the TOML reader, where the servers' key is
  // mcp_servers and not the mcpServers of the JSON files.
  write_text(home.root() / "e.TOML", "[mcp_servers.tavelquorn]\ncommand = \"/y/tavelquorn/tavelquorn_stdio\"\n");
  write_text(home.root() / "f.toml", "[[mcp_servers]]\ncommand = \"x\"\n");
  for (const auto& [name, expected] : cases) EXPECT_EQ(entry_command_in_file(home.root() / name), expected) << name;
}

// One home is taken through absent, detected, set up and unreadable, so the order of the steps
// matters.
TEST(ClientSetup, ClaudeDesktopRepairAndStates) {
  ClientHome home;
  const ClientPaths paths = home.paths();
  EXPECT_EQ(repair_claude_desktop(paths),
            "Claude Desktop was not found on this computer, so there is nothing to repair.");
  // The list holds a candidate path even while the app is absent, which the message above has just
  // shown.
  const fs::path config = paths.claude_desktop_configs.front();
  write_text(config.parent_path() / "config.json", "{}");  // written by the app itself
  EXPECT_EQ(client_setup_state(ClientId::kClaudeDesktop, paths), ClientSetupState::kDetected);
  // Repair also covers a client that has no entry yet: it adds one, and reports it as added.
  EXPECT_EQ(repair_claude_desktop(paths), "Added TavelQuorn's MCP server to " + config.string() +
                                              ". Restart Claude Desktop to pick up the change.");
  EXPECT_EQ(client_setup_state(ClientId::kClaudeDesktop, paths), ClientSetupState::kSetUp);
  EXPECT_EQ(client_setup_state(ClientId::kChatGpt, paths), ClientSetupState::kNotLocal);
  // Claude Desktop's entry goes through repair_claude_desktop, so install_client has only this
  // answer for it.
  EXPECT_EQ(install_client(ClientId::kClaudeDesktop, paths), "Nothing to install here for this client.");

  // Overwrites the entry added above with text that does not parse. Repair then answers with what
  // the person can do by hand.
  write_text(config, "{ not json");
  EXPECT_EQ(repair_claude_desktop(paths),
            config.string() + " couldn't be safely read, so it was left untouched - add a \"tavelquorn\" server to "
                              "it yourself. Restart Claude Desktop to pick up the change.");
}

TEST(ClientSetup, CursorInstallAndStates) {
  ClientHome home;
  const ClientPaths paths = home.paths();
  EXPECT_EQ(client_setup_state(ClientId::kCursor, paths), ClientSetupState::kNotDetected);
  // The app's folder is enough for kDetected, with no MCP config present. The entry itself goes to
  // the path that cursor_mcp_json() gives.
  fs::create_directories(*paths.cursor_app_dir);
  EXPECT_EQ(client_setup_state(ClientId::kCursor, paths), ClientSetupState::kDetected);
  EXPECT_EQ(install_client(ClientId::kCursor, paths),
            "Added TavelQuorn's MCP server to " + paths.cursor_mcp_json().string() +
                ". Restart Cursor (or refresh its MCP servers in Cursor Settings > MCP) to pick up the TavelQuorn "
                "tools.");
  EXPECT_EQ(client_setup_state(ClientId::kCursor, paths), ClientSetupState::kSetUp);
}

}  // namespace
}  // namespace tq::client_config::testing
