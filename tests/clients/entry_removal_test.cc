// Taking the entry back out of configuration files shaped like the clients'
// own: only an entry of setup's shape goes, every other byte of meaning
// stays (read back by Python's json and tomllib), and files of the wrong
// form are never written.
#include <optional>

#include <gtest/gtest.h>

#include "client_config/claude_code_plugin.h"
#include "client_config/codex_config.h"
#include "client_config/config_file_write.h"
#include "client_config/entry_removal.h"
#include "client_config/mcp_entry.h"
#include "client_home.h"

namespace tq::client_config::testing {
namespace {

// The command the sample entries carry. The path is only text inside the configurations. Its last
// folder and program name matter: a row below puts the same program name under /opt/other and gets
// kForeignShape, while a Windows path ending in TavelQuorn\TAVELQUORN_STDIO.EXE is accepted
// despite its letter case.
const std::string kOurs = "/home/u/.local/lib/tavelquorn/tavelquorn_stdio";

// One row of the JSON table. The name becomes part of the gtest test name, so it must be unique
// and made of letters, digits or underscores. An outcome other than kRemoved means the file must
// stay byte for byte, and expected_after is then left empty.
struct JsonRemovalCase {
  std::string name;
  std::string before;
  EntryRemoval outcome;
  // For kRemoved: the document Python must read afterwards.
  std::string expected_after;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the struct.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const JsonRemovalCase& c, std::ostream* os) { *os << c.name; }

// The rows fix the boundary of setup's shape: a command, plus an optional env holding the token,
// the store folder or both, as strings. An args key, even an empty one, another variable or a
// numeric token makes the entry foreign. Key order is part of the expectation: taking ours out of
// {ours, a, b} moves the last server into the gap and gives {b, a}. Repeated keys make the file
// unreadable even when they stand outside mcpServers.
std::vector<JsonRemovalCase> json_cases() {
  // The smallest entry that counts as setup's: a command and nothing else. Rows that need env or
  // args spell their entry out.
  const std::string entry = "{\"command\": \"" + kOurs + "\"}";
  return {
      {"ClaudeDesktopWithPreferencesOursInTheMiddle",
       "{\n  \"preferences\": {\"menuBarEnabled\": false},\n  \"mcpServers\": {\n    \"github\": {\"command\": "
       "\"npx\"},\n    \"tavelquorn\": " + entry + ",\n    \"fetch\": {\"command\": \"uvx\", \"disabled\": true}\n  },\n"
       "  \"globalShortcut\": \"Ctrl+Space\"\n}\n",
       EntryRemoval::kRemoved,
       R"({"preferences": {"menuBarEnabled": false}, "mcpServers": {"github": {"command": "npx"},)"
       R"( "fetch": {"command": "uvx", "disabled": true}}, "globalShortcut": "Ctrl+Space"})"},
      {"OursFirstTakesTheLastServersPlace",
       "{\"mcpServers\": {\"tavelquorn\": " + entry + ", \"a\": {\"command\": \"a\"}, \"b\": {\"command\": \"b\"}}}",
       EntryRemoval::kRemoved, R"({"mcpServers": {"b": {"command": "b"}, "a": {"command": "a"}}})"},
      {"WindowsProgramWithToken",
       R"({"theme": "dark", "mcpServers": {"tavelquorn": {"command": )"
       R"("C:\\Users\\u\\AppData\\Local\\TavelQuorn\\TAVELQUORN_STDIO.EXE",)"
       R"( "env": {"TAVELQUORN_CLIENT_TOKEN": "tqc_x"}}}})",
       EntryRemoval::kRemoved, R"({"theme": "dark", "mcpServers": {}})"},
      {"WithTheStoreSetupNamed",
       "{\"mcpServers\": {\"tavelquorn\": {\"command\": \"" + kOurs +
           "\", \"env\": {\"TAVELQUORN_DIR\": \"/home/u/altdata\", \"TAVELQUORN_CLIENT_TOKEN\": \"t\"}}, "
           "\"github\": {\"command\": \"npx\"}}}",
       EntryRemoval::kRemoved, R"({"mcpServers": {"github": {"command": "npx"}}})"},
      {"ExtraArgs", "{\"mcpServers\": {\"tavelquorn\": {\"command\": \"" + kOurs + "\", \"args\": []}}}",
       EntryRemoval::kForeignShape, ""},
      {"SecondVariable",
       "{\"mcpServers\": {\"tavelquorn\": {\"command\": \"" + kOurs +
           "\", \"env\": {\"TAVELQUORN_CLIENT_TOKEN\": \"t\", \"X\": \"1\"}}}}",
       EntryRemoval::kForeignShape, ""},
      {"NumericToken",
       "{\"mcpServers\": {\"tavelquorn\": {\"command\": \"" + kOurs + "\", \"env\": {\"TAVELQUORN_CLIENT_TOKEN\": 7}}}}",
       EntryRemoval::kForeignShape, ""},
      {"ProgramInAnotherFolder", R"({"mcpServers": {"tavelquorn": {"command": "/opt/other/tavelquorn_stdio"}}})",
       EntryRemoval::kForeignShape, ""},
      {"BlankFile", " \n\t\r\n", EntryRemoval::kNoEntry, ""},
      {"NoServers", R"({"theme": "dark"})", EntryRemoval::kNoEntry, ""},
      {"OtherServersOnly", R"({"mcpServers": {"github": {"command": "npx"}}})", EntryRemoval::kNoEntry, ""},
      {"TrailingComma", "{\"mcpServers\": {\"tavelquorn\": " + entry + ",}}", EntryRemoval::kUnreadable, ""},
      {"ServersNotAnObject", R"({"mcpServers": ["tavelquorn"]})", EntryRemoval::kUnreadable, ""},
      {"TopLevelArray", "[1]", EntryRemoval::kUnreadable, ""},
      {"NotUtf8", "{\"mcpServers\": {\"x\xff\": {}}}", EntryRemoval::kUnreadable, ""},
      {"DuplicateKeys", "{\"a\": 1, \"a\": 2, \"mcpServers\": {\"tavelquorn\": " + entry + "}}", EntryRemoval::kUnreadable,
       ""},
  };
}

class JsonRemoval : public ::testing::TestWithParam<JsonRemovalCase> {};

TEST_P(JsonRemoval, RemovesOnlyAnEntryOfSetupsShape) {
  const JsonRemovalCase& c = GetParam();
  ClientHome home;
  const fs::path config = home.home() / ".cursor" / "mcp.json";
  write_text(config, c.before);
  // This call edits the file but does not delete it: the Windows row loses its one server and
  // still expects an empty mcpServers object. The deleting variant, remove_extra_client_entry, is
  // tested further down.
  const RemovalResult result = remove_client_server_entry(config);
  // Foreign, unreadable and missing entries are all ordinary values of a successful result, so
  // this must hold for every row. An error is left for files that cannot be read at all.
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result.value(), c.outcome);
  // When nothing is removed, the file must not even be rewritten with the same meaning, and no
  // backup may appear, since a backup is a sign of a write.
  if (c.outcome != EntryRemoval::kRemoved) {
    EXPECT_EQ(file_text(config), c.before);
    EXPECT_FALSE(fs::exists(backup_path_for(config)));
    return;
  }
  // The oracle gets the old text and the path of the file as it now stands, so the result is
  // judged by a parser other than the one that wrote it.
  const OracleView view = oracle("json", c.before, config);
  ASSERT_TRUE(view.parsed_ok) << view.error;
  EXPECT_EQ(view.parsed, nlohmann::json::parse(c.expected_after)) << file_text(config);
  const std::string after = file_text(config);
  // nlohmann::json sorts its keys, so the comparison above passes for {b, a} against {a, b}.
  // ordered_json keeps them in file order, and comparing the dumps catches a changed order while
  // still ignoring whitespace.
  EXPECT_EQ(nlohmann::ordered_json::parse(after).dump(), nlohmann::ordered_json::parse(c.expected_after).dump());
  // The rewritten file ends without a newline, even for the first row, whose input had one.
  // Calling back() needs a non-empty string; the parse above would already have thrown on an empty
  // one.
  EXPECT_NE(after.back(), '\n');
  // The backup must hold the exact bytes from before the edit, including layout that the rewrite
  // does not keep.
  EXPECT_EQ(file_text(backup_path_for(config)), c.before);
}

INSTANTIATE_TEST_SUITE_P(Files, JsonRemoval, ::testing::ValuesIn(json_cases()),
                         [](const auto& info) { return info.param.name; });

// A file that held nothing but the entry is this system's own making and
// goes whole, with a backup that holds only the entry; a backup of the
// person's own text says the file was theirs first, and a link shares its
// file with something else: both stay.
TEST(EntryRemoval, AFileThatHeldOnlyTheEntryGoes) {
  const std::string ours_json = "{\n  \"mcpServers\": {\n    \"tavelquorn\": {\n      \"command\": \"" + kOurs +
                                "\",\n      \"env\": {\"TAVELQUORN_CLIENT_TOKEN\": \"tqc_x\"}\n    }\n  }\n}";
  const std::string ours_toml = "[mcp_servers.tavelquorn]\ncommand = \"" + kOurs + "\"\n";
  // One file and its surroundings. A backup of nullopt means none lies on disk beforehand, which
  // differs from a backup with some text. When goes is true, left is not looked at.
  struct Case {
    std::string name;
    std::string file;
    std::string text;
    std::optional<std::string> backup;
    bool through_link;
    bool goes;
    std::string left;  // what the file holds when it stays
  };
  // The two JSON rows with a backup differ just in its text: equal to our own entry, the file
  // goes; an empty mcpServers object from the person, it stays. In the last row the comment keeps
  // the file, but the blank line between it and the table is cut with the table, so "# mine\n\n"
  // becomes "# mine\n".
  const std::vector<Case> cases = {
      {"json, no backup", "mcp.json", ours_json, std::nullopt, false, true, ""},
      {"json, backup of our own text", "mcp.json", ours_json, ours_json, false, true, ""},
      {"json, backup of the person's text", "mcp.json", ours_json, std::string("{\"mcpServers\": {}}"), false, false,
       "{\n  \"mcpServers\": {}\n}"},
      {"json through a link", "mcp.json", ours_json, std::nullopt, true, false, "{\n  \"mcpServers\": {}\n}"},
      {"toml, no backup", "config.toml", ours_toml, std::nullopt, false, true, ""},
      {"toml with the person's comment", "config.toml", "# mine\n\n" + ours_toml, std::nullopt, false, false,
       "# mine\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientHome home;
    const fs::path real = home.home() / "client" / c.file;
    write_text(real, c.text);
    // The backup is planted before the call because its text is what decides between deleting and
    // keeping. It belongs to the real file's path.
    if (c.backup) write_text(backup_path_for(real), *c.backup);
    fs::path config = real;
    // The link sits in a folder of its own, and the call below receives the link's path while the
    // checks look at the real file behind it.
    if (c.through_link) {
      config = home.home() / "linked" / c.file;
      fs::create_directories(config.parent_path());
      fs::create_symlink(real, config);
    }
    const RemovalResult result = remove_extra_client_entry(config);
    ASSERT_TRUE(result.ok()) << result.error().message();
    // The outcome is kRemoved both when the file is deleted and when it is merely rewritten, so
    // only the checks on disk below tell the two apart.
    EXPECT_EQ(result.value(), EntryRemoval::kRemoved);
    if (c.goes) {
      EXPECT_FALSE(fs::exists(real));
      // This covers a backup that was there before the call as well as one the call might have
      // made.
      EXPECT_FALSE(fs::exists(backup_path_for(real)));
    } else {
      EXPECT_EQ(file_text(real), c.left);
      // is_symlink looks at the link itself. Together with the check on the real file's text it
      // proves that the edit went through the link and did not replace it with a regular file.
      EXPECT_EQ(c.through_link, fs::is_symlink(config));
      // The person's earlier text must survive; a fresh backup written over it would destroy the
      // one copy of what they had before setup.
      if (c.backup) EXPECT_EQ(file_text(backup_path_for(real)), *c.backup);
    }
  }
}

TEST(EntryRemoval, SetupThenRemovalGivesTheUsersFileBack) {
  // The text is already in the layout the writer produces, two-space indents and no final newline.
  // That is what allows a byte comparison at the end; a differently laid out file would come back
  // with the same meaning but other whitespace.
  const std::string before =
      "{\n  \"theme\": \"GitHub\",\n  \"mcpServers\": {\n    \"remote\": {\n      \"serverUrl\": "
      "\"https://mcp.example.com/sse\",\n      \"disabled\": false,\n      \"autoApprove\": [\n        \"fetch\"\n      "
      "]\n    }\n  }\n}";
  ClientHome home;
  const fs::path config = home.home() / ".gemini" / "settings.json";
  write_text(config, before);
  ASSERT_EQ(upsert_client_server_entry(config, home.program()).value(), UpsertOutcome::kRegistered);
  ASSERT_EQ(remove_client_server_entry(config).value(), EntryRemoval::kRemoved);
  EXPECT_EQ(file_text(config), before);
}

// Numbers no double holds as written come back as the user wrote them.
TEST(EntryRemoval, NumbersStayAsTheyWereWritten) {
  // Each number breaks in its own way if it passes through a double: the 23-digit integer loses
  // its low digits, 1e-400 lies below the smallest double and becomes 0, and 1.50 would be printed
  // as 1.5.
  const std::string before = "{\n  \"preferences\": {\n    \"sessionId\": 12345678901234567890123,\n    \"floor\": "
                             "1e-400,\n    \"zoom\": 1.50\n  },\n  \"mcpServers\": {\n    \"tavelquorn\": {\n      "
                             "\"command\": \"" + kOurs + "\"\n    }\n  }\n}";
  ClientHome home;
  const fs::path config = home.home() / ".cursor" / "mcp.json";
  write_text(config, before);
  ASSERT_EQ(remove_client_server_entry(config).value(), EntryRemoval::kRemoved);
  EXPECT_EQ(file_text(config), "{\n  \"preferences\": {\n    \"sessionId\": 12345678901234567890123,\n    \"floor\": "
                               "1e-400,\n    \"zoom\": 1.50\n  },\n  \"mcpServers\": {}\n}");
}

TEST(EntryRemoval, MissingFileAndUnreadableFileAreToldApart) {
  ClientHome home;
  // An absent file is a normal outcome, not an error, so value() can be taken directly. Both the
  // JSON and the TOML call keep to this.
  EXPECT_EQ(remove_client_server_entry(home.home() / "absent.json").value(), EntryRemoval::kNoFile);
  EXPECT_EQ(remove_codex_entry(home.home() / "absent.toml").value(), EntryRemoval::kNoFile);
  // A folder where the file should be cannot be read: an error, not "no file".
  fs::create_directories(home.home() / "folder.json");
  EXPECT_FALSE(remove_client_server_entry(home.home() / "folder.json").ok());
}

// One row of the TOML table. Unlike the JSON rows it expects exact text, because this removal cuts
// lines and leaves the others as they are. An empty expected_text together with kRemoved means
// that the file itself must be gone.
struct TomlRemovalCase {
  std::string name;
  std::string before;
  EntryRemoval outcome;
  std::string expected_text;  // for kRemoved: the exact text afterwards
};

void PrintTo(const TomlRemovalCase& c, std::ostream* os) { *os << c.name; }

// The rows also settle the blank lines and comments around the cut. A comment above the table
// stays, and so does a blank line after it when more text follows. When the entry ends the file,
// the blank line before it goes too: "uvx"\r\n\r\n followed by our table leaves "uvx"\r\n. An
// entry whose parent mcp_servers is itself an inline table is reported as kUnreadable and not
// edited, though it is valid TOML.
std::vector<TomlRemovalCase> toml_cases() {
  // It has no newline of its own, so rows can put it inside an inline table or let the file end
  // right after it.
  const std::string ours = "command = \"" + kOurs + "\"";
  return {
      {"CommentsEnvSubtableAndOtherTables",
       "# my Codex settings\nmodel = \"o4-mini\"\n\n[mcp_servers.github]\ncommand = \"npx\"\nargs = [\"-y\", "
       "\"server-github\"]\n\n[mcp_servers.github.env]\nGITHUB_TOKEN = \"x\"\n\n# TavelQuorn below\n"
       "[mcp_servers.tavelquorn]\n" + ours + "\n\n# profiles after it\n[profiles.fast]\nmodel = { name = \"o4\" }\n",
       EntryRemoval::kRemoved,
       "# my Codex settings\nmodel = \"o4-mini\"\n\n[mcp_servers.github]\ncommand = \"npx\"\nargs = [\"-y\", "
       "\"server-github\"]\n\n[mcp_servers.github.env]\nGITHUB_TOKEN = \"x\"\n\n# TavelQuorn below\n"
       "\n# profiles after it\n[profiles.fast]\nmodel = { name = \"o4\" }\n"},
      {"CrlfAndNoFinalNewline",
       "[mcp_servers.fetch]\r\ncommand = \"uvx\"\r\n\r\n[mcp_servers.tavelquorn]\r\n" + ours,
       EntryRemoval::kRemoved, "[mcp_servers.fetch]\r\ncommand = \"uvx\"\r\n"},
      {"InlineEntryUnderServers",
       "[mcp_servers]\nother = { command = \"x\" }\ntavelquorn = { " + ours + " }\n", EntryRemoval::kRemoved,
       "[mcp_servers]\nother = { command = \"x\" }\n"},
      {"InlineServers", "mcp_servers = { tavelquorn = { " + ours + " } }\n", EntryRemoval::kUnreadable, ""},
      {"ArrayOfServers", "[[mcp_servers]]\nname = \"tavelquorn\"\n", EntryRemoval::kUnreadable, ""},
      {"ExtraKey", "[mcp_servers.tavelquorn]\n" + ours + "\nargs = []\n", EntryRemoval::kForeignShape, ""},
      {"EnvSubtable", "[mcp_servers.tavelquorn]\n" + ours + "\n[mcp_servers.tavelquorn.env]\nA = \"1\"\n",
       EntryRemoval::kForeignShape, ""},
      {"EnvNamingTheStore",
       "[mcp_servers.tavelquorn]\n" + ours + "\nenv = { TAVELQUORN_DIR = \"/srv/alt\" }\n\n[profiles.x]\nmodel = \"o3\"\n",
       EntryRemoval::kRemoved, "\n[profiles.x]\nmodel = \"o3\"\n"},
      {"EnvSubtableNamingTheStore",
       "[mcp_servers.fetch]\ncommand = \"uvx\"\n\n[mcp_servers.tavelquorn]\n" + ours +
           "\n[mcp_servers.tavelquorn.env]\nTAVELQUORN_DIR = \"/srv/alt\"\n",
       EntryRemoval::kRemoved, "[mcp_servers.fetch]\ncommand = \"uvx\"\n"},
      {"EnvNamingTheStoreAndMore",
       "[mcp_servers.tavelquorn]\n" + ours + "\nenv = { TAVELQUORN_DIR = \"/srv/alt\", A = \"1\" }\n",
       EntryRemoval::kForeignShape, ""},
      {"OursTheOnlyServer", "model = \"o4-mini\"\n\n[mcp_servers.tavelquorn]\n" + ours + "\n",
       EntryRemoval::kRemoved, "model = \"o4-mini\"\n"},
      {"OursTheWholeFile", "[mcp_servers.tavelquorn]\n" + ours + "\n", EntryRemoval::kRemoved, ""},
      {"EmptyServersTableStays", "[mcp_servers]\n[mcp_servers.tavelquorn]\n" + ours + "\n", EntryRemoval::kRemoved,
       "[mcp_servers]\n"},
      {"OtherServersOnly", "[mcp_servers.github]\ncommand = \"npx\"\n", EntryRemoval::kNoEntry, ""},
      {"NoServers", "model = \"o4-mini\"\n", EntryRemoval::kNoEntry, ""},
      {"Blank", "\n\n", EntryRemoval::kNoEntry, ""},
      {"NotToml", "[mcp_servers\n", EntryRemoval::kUnreadable, ""},
  };
}

class TomlRemoval : public ::testing::TestWithParam<TomlRemovalCase> {};

TEST_P(TomlRemoval, CutsOnlyTheEntrysLines) {
  const TomlRemovalCase& c = GetParam();
  ClientHome home;
  const fs::path config = home.home() / ".codex" / "config.toml";
  write_text(config, c.before);
  // This is the variant that may delete the file, which the row holding just our table relies on.
  const RemovalResult result = remove_extra_client_entry(config);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result.value(), c.outcome);
  if (c.outcome != EntryRemoval::kRemoved) {
    EXPECT_EQ(file_text(config), c.before);
    return;
  }
  // Nothing left to keep: a file that held only the entry goes.
  if (c.expected_text.empty()) {
    EXPECT_FALSE(fs::exists(config)) << "a file that held only the entry stays";
    return;
  }
  EXPECT_EQ(file_text(config), c.expected_text);
  // The exact text is already checked; the oracle adds that a real TOML parser accepts what is
  // left and no longer sees the entry.
  const OracleView view = oracle("toml", c.before, config);
  ASSERT_TRUE(view.parsed_ok) << view.error;
  // contains has to come first: view is const, and operator[] on a const json object must not be
  // given a key that is absent.
  EXPECT_FALSE(view.parsed.contains("mcp_servers") && view.parsed["mcp_servers"].contains("tavelquorn"));
  // Each line the oracle lists must have a negative change. A removal that rewrote a line would
  // show the new form as an addition and fail here, even if the meaning stayed the same.
  for (const auto& [line, change] : view.net) {
    EXPECT_LT(change, 0) << "added: " << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, TomlRemoval, ::testing::ValuesIn(toml_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(EntryRemoval, CodexSetupThenRemovalKeepsTheUsersText) {
  // Setup's table makes `mcp_servers` itself in a file without one; an
  // entry that names its store goes whole too.
  for (const std::optional<EntryStore> target :
       {std::optional<EntryStore>(), std::optional<EntryStore>(EntryStore::of("/srv/alt", "/srv/default"))}) {
    // The three texts cover a file with CRLF endings and another server, one with no servers
    // table, and an empty one. Everything here runs on strings through the plan functions; no file
    // is written.
    for (const std::string before : {"# mine\r\n[mcp_servers.fetch]\r\ncommand = \"uvx\"\r\n",
                                     "model = \"o4-mini\"\n", ""}) {
      SCOPED_TRACE(before + (target ? " naming its store" : ""));
      ClientHome home;
      const CodexEdit added = plan_codex_edit(before, home.program(), target);
      ASSERT_EQ(added.outcome, UpsertOutcome::kRegistered);
      // The variable must appear exactly when a target was given, which proves that the two rounds
      // of the outer loop really remove different entries.
      EXPECT_EQ(added.new_text->find("TAVELQUORN_DIR") != std::string::npos, target.has_value());
      const RemovalEdit removed = plan_codex_removal(*added.new_text);
      ASSERT_EQ(removed.outcome, EntryRemoval::kRemoved);
      // For the empty starting text the plan yields an empty string, not an absent one. Deleting
      // the file is a decision of the calls that work on paths.
      EXPECT_EQ(*removed.new_text, before);
    }
  }
}

TEST(EntryRemoval, EveryFailedClaudeDesktopFileIsNamed) {
  ClientHome home;
  const fs::path with_entry = home.home() / "a" / "claude_desktop_config.json";
  write_text(with_entry, "{\"mcpServers\": {\"tavelquorn\": {\"command\": \"" + kOurs + "\"}}}");
  const fs::path broken_one = home.home() / "b" / "claude_desktop_config.json";
  const fs::path broken_two = home.home() / "c" / "claude_desktop_config.json";
  // A folder in place of the file makes reading fail, which gives a real error and not just an
  // outcome such as kUnreadable.
  fs::create_directories(broken_one);
  fs::create_directories(broken_two);

  // The good file stands between two failing ones, so the removal must carry on after the first
  // failure, and the second must neither be lost nor hide the success.
  const ClaudeDesktopRemoval some = remove_claude_desktop_entries({broken_one, with_entry, broken_two});
  EXPECT_EQ(some.combined, EntryRemoval::kRemoved);
  // This has to stop the test on a wrong count, because the next lines index into the list.
  // Failures are reported in the order the paths were given.
  ASSERT_EQ(some.failures.size(), 2u);
  EXPECT_EQ(some.failures[0].first, broken_one);
  EXPECT_EQ(some.failures[1].first, broken_two);

  const ClaudeDesktopRemoval none = remove_claude_desktop_entries({broken_one, broken_two});
  // Failed files add nothing to the combined outcome. With no other result it stays at kNoFile,
  // the same as for an empty list, so a caller must look at failures to tell the two apart.
  EXPECT_EQ(none.combined, EntryRemoval::kNoFile);
  EXPECT_EQ(none.failures.size(), 2u);

  const ClaudeDesktopRemoval nothing = remove_claude_desktop_entries({});
  EXPECT_EQ(nothing.combined, EntryRemoval::kNoFile);
  EXPECT_TRUE(nothing.failures.empty());
}

// The order shown here is kForeignShape over kUnreadable over kNoEntry over kNoFile. The strongest
// outcome stands last, in the middle and last again in the three lists, so taking the first file's
// result would fail.
TEST(EntryRemoval, ClaudeDesktopOutcomesCombineByPrecedence) {
  ClientHome home;
  const auto file = [&](const std::string& name, const std::string& text) {
    const fs::path path = home.home() / name / "claude_desktop_config.json";
    write_text(path, text);
    return path;
  };
  // Broken JSON counts as an outcome, kUnreadable, and so takes part in the combination; it is not
  // listed as a failure.
  const fs::path unreadable = file("u", "{,}");
  const fs::path foreign = file("f", R"({"mcpServers": {"tavelquorn": {"command": "npx"}}})");
  const fs::path empty = file("e", "");
  const fs::path missing = home.home() / "m" / "claude_desktop_config.json";
  EXPECT_EQ(remove_claude_desktop_entries({missing, empty}).combined, EntryRemoval::kNoEntry);
  EXPECT_EQ(remove_claude_desktop_entries({empty, unreadable, missing}).combined, EntryRemoval::kUnreadable);
  EXPECT_EQ(remove_claude_desktop_entries({unreadable, foreign}).combined, EntryRemoval::kForeignShape);
}

TEST(EntryRemoval, BundleHoldsACommandOnlyPartByPart) {
  // A plain prefix test on the strings would accept /opt/tavelquorn-old for the bundle
  // /opt/tavelquorn. Comparing whole path parts rejects it, and also makes a trailing or doubled
  // slash harmless. A relative command is not inside an absolute bundle, even if its last parts
  // match.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"/opt/tavelquorn/tavelquorn_stdio", "/opt/tavelquorn", true},
      {"/opt/tavelquorn/tavelquorn_stdio", "/opt/tavelquorn/", true},
      {"/opt//tavelquorn/tavelquorn_stdio", "/opt/tavelquorn", true},
      {"/opt/tavelquorn-old/tavelquorn_stdio", "/opt/tavelquorn", false},
      {"/elsewhere/tavelquorn/tavelquorn_stdio", "/opt/tavelquorn", false},
      {"tavelquorn/tavelquorn_stdio", "/opt/tavelquorn", false},
  };
  for (const auto& [command, bundle, inside] : cases) {
    EXPECT_EQ(command_lies_inside(command, bundle), inside) << command << " in " << bundle;
  }
}

TEST(ClaudeCodePluginRemoval, DeletesOnlySetupsFilesAndKeepsTheUsers) {
  ClientHome home;
  const ClientPaths paths = home.paths();
  ASSERT_TRUE(write_claude_code_plugin(paths, std::string("tqc_token")).ok());
  const fs::path folder = paths.skill_dir();
  // The person's file is put inside the plugin's own skills folder, the hardest place for it: that
  // folder must stay for its sake while its neighbour skills/tavelquorn goes.
  write_text(folder / "skills" / "notes" / "mine.md", "my own skill\n");

  auto removed = remove_claude_code_plugin(paths);
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_TRUE(removed.value());
  EXPECT_EQ(file_text(folder / "skills" / "notes" / "mine.md"), "my own skill\n");
  for (const char* gone : {".tavelquorn-managed", ".claude-plugin", "skills/tavelquorn", "hooks", ".mcp.json"}) {
    EXPECT_FALSE(fs::exists(folder / gone)) << gone;
  }

  // The person's note would keep the folder alive, so it is cleared before testing that an
  // untouched plugin disappears entirely.
  fs::remove_all(folder);
  ASSERT_TRUE(write_claude_code_plugin(paths, std::nullopt).ok());
  ASSERT_TRUE(remove_claude_code_plugin(paths).value());
  EXPECT_FALSE(fs::exists(folder));
  // Cleaning up climbs one level, to the skills folder, once that is empty, and stops there: the
  // client's own folder must remain even though setup's files are gone.
  EXPECT_FALSE(fs::exists(folder.parent_path())) << "the skills folder held only the plugin";
  EXPECT_TRUE(fs::is_directory(paths.claude_dir));

  // Another skill beside the plugin keeps the skills folder.
  ASSERT_TRUE(write_claude_code_plugin(paths, std::nullopt).ok());
  write_text(folder.parent_path() / "other" / "SKILL.md", "theirs\n");
  ASSERT_TRUE(remove_claude_code_plugin(paths).value());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(file_text(folder.parent_path() / "other" / "SKILL.md"), "theirs\n");
}

TEST(ClaudeCodePluginRemoval, AFolderWithoutTheMarkerIsNotTouched) {
  ClientHome home;
  const ClientPaths paths = home.paths();
  ASSERT_TRUE(write_claude_code_plugin(paths, std::nullopt).ok());
  // Only the marker is deleted; the rest is still exactly what setup wrote. So the refusal below
  // rests on the marker alone and not on the look of the folder.
  fs::remove(paths.skill_dir() / kManagedMarkerName);
  auto removed = remove_claude_code_plugin(paths);
  ASSERT_TRUE(removed.ok());
  // A folder that is not setup's gives a successful result holding false, so callers can tell
  // "nothing of ours" from a failed removal.
  EXPECT_FALSE(removed.value());
  EXPECT_TRUE(fs::exists(paths.skill_dir() / ".mcp.json"));
  // A marker that is a folder is no marker either.
  fs::create_directories(paths.skill_dir() / kManagedMarkerName);
  // The marker's name now exists again, so a bare existence test would pass; the check has to ask
  // for a regular file.
  EXPECT_FALSE(remove_claude_code_plugin(paths).value());
  EXPECT_TRUE(fs::exists(paths.skill_dir() / ".mcp.json"));
}

}  // namespace
}  // namespace tq::client_config::testing
