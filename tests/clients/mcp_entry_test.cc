// The entry writer over configuration files shaped like the clients' own,
// each write read back by Python's json and diffed against what was there.
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "client_config/client_tokens.h"
#include "client_config/config_file_write.h"
#include "client_config/mcp_entry.h"
#include "client_home.h"

namespace tq::client_config::testing {
namespace {

// Runs the entry writer and the token writer on files in a temporary client home, then checks what
// is left on disk: the reported outcome, the parsed content, the net line change, the permission
// bits and the backup beside the file. The parameterized tests put each fixture through both
// writers, and the token step needs the entry to be there first. The other tests cover refusals
// that leave the file as it was, repair of a stale entry, links, read-only files, when a backup is
// due, and several writers at once. The expected line changes rest on the fixtures using the same
// two-space layout as the writer.
std::string q(const fs::path& path) { return "\"" + path.string() + "\""; }

// The lines a two-space pretty writer adds for the entry as the last server.
std::vector<std::string> entry_lines(const fs::path& program, const std::string& indent) {
  // `indent` is the depth of a server's name: with four spaces the command line gets six and the
  // closing brace four. That brace has no comma because the entry comes last. The path goes in
  // unescaped, so these lines fit paths that need no JSON escaping.
  return {indent + "\"tavelquorn\": {\n", indent + "  \"command\": " + q(program) + "\n", indent + "}\n"};
}

// `before` has to be laid out as the writer would print it, two-space indents and no final
// newline, or the line diff would show reformatting besides the entry.
struct FixtureCase {
  std::string name;
  std::string relative_path;
  std::string before;
  // The servers object was there before (else the writer adds it).
  bool had_servers = true;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FixtureCase; without it a failing parameter would be printed as raw bytes.
void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.name; }

const std::vector<FixtureCase>& fixtures() {
  // A function-local static is built on first use, which matters because INSTANTIATE_TEST_SUITE_P
  // asks for the rows while namespace-scope objects are still being initialized. Among the values,
  // 18446744073709551615 is the largest unsigned 64-bit number; a double would turn it into
  // 18446744073709551616.
  static const std::vector<FixtureCase> cases = {
      {"ClaudeDesktopWithPreferences", ".config/Claude/claude_desktop_config.json",
       "{\n  \"preferences\": {\n    \"menuBarEnabled\": false,\n    \"quickEntryShortcut\": \"off\"\n  }\n}",
       false},
      {"GeminiSettingsWithOtherKeys", ".gemini/settings.json",
       "{\n  \"theme\": \"GitHub\",\n  \"selectedAuthType\": \"oauth-personal\",\n  \"mcpServers\": {\n"
       "    \"github\": {\n      \"command\": \"npx\",\n      \"args\": [\n        \"-y\",\n"
       "        \"@modelcontextprotocol/server-github\"\n      ]\n    }\n  }\n}"},
      {"ClineWithDisabledAndAutoApprove", ".cline/data/settings/cline_mcp_settings.json",
       "{\n  \"mcpServers\": {\n    \"fetch\": {\n      \"command\": \"uvx\",\n      \"args\": [\n"
       "        \"mcp-server-fetch\"\n      ],\n      \"disabled\": false,\n      \"autoApprove\": [\n"
       "        \"fetch\"\n      ],\n      \"timeout\": 60\n    }\n  }\n}"},
      {"WindsurfWithServerUrl", ".codeium/windsurf/mcp_config.json",
       "{\n  \"mcpServers\": {\n    \"remote\": {\n      \"serverUrl\": \"https://mcp.example.com/sse\",\n"
       "      \"headers\": {\n        \"Authorization\": \"Bearer ${env:TOKEN}\"\n      }\n    }\n  }\n}"},
      {"AntigravityWithServerUrl", ".gemini/config/mcp_config.json",
       "{\n  \"mcpServers\": {\n    \"docs\": {\n      \"serverUrl\": \"https://docs.example.com/mcp\"\n    },\n"
       "    \"weights\": {\n      \"command\": \"node\",\n      \"env\": {\n        \"RATIO\": 0.25,\n"
       "        \"BIG\": 18446744073709551615\n      }\n    }\n  }\n}"},
      // Numbers no double holds as written: each line must come back as it
      // stands.
      {"ClaudeDesktopWithNumbersPastDoubles", ".config/Claude/claude_desktop_config.json",
       "{\n  \"preferences\": {\n    \"sessionId\": 12345678901234567890123,\n    \"zoom\": 1.50,\n"
       "    \"floor\": 1e-400,\n    \"offset\": -0\n  }\n}",
       false},
  };
  return cases;
}

class EntryFixtures : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(EntryFixtures, AddsOnlyTheEntryAndKeepsEverythingElse) {
  const FixtureCase& c = GetParam();
  ClientHome home;
  const fs::path config = home.home() / c.relative_path;
  write_text(config, c.before);

  auto outcome = upsert_client_server_entry(config, home.program());
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_EQ(outcome.value(), UpsertOutcome::kRegistered);

  // The oracle gets the text from before the write and the path of the file after it, so `parsed`
  // is the new content and `net` the line difference between the two.
  const OracleView view = oracle("json", c.before, config);
  ASSERT_TRUE(view.parsed_ok) << view.error;
  EXPECT_EQ(view.parsed["mcpServers"]["tavelquorn"], nlohmann::json({{"command", home.program().string()}}));
  nlohmann::json rest = view.parsed;
  rest["mcpServers"].erase("tavelquorn");
  // When the writer had to add the servers object, it would remain as an empty object after the
  // erase above and spoil the comparison with the original.
  if (!c.had_servers) rest.erase("mcpServers");
  // This compares parsed values, where a number beyond a double's precision is already rounded on
  // both sides. A digit changed in the file shows up in the line comparison below instead.
  EXPECT_EQ(rest, nlohmann::json::parse(c.before));

  std::vector<std::string> added;
  if (c.had_servers) {
    // The former last server's closing line gains a comma. The entry's own closing line has the
    // same text as the one that went, so that text stands in both lists handed to net_change.
    added = {"    },\n"};
    for (auto& line : entry_lines(home.program(), "    ")) added.push_back(line);
    EXPECT_EQ(view.net, net_change({"    }\n"}, added));
  } else {
    // Here the comma goes to the last top-level member, and the servers object opens, holds the
    // entry and closes after it. The file's outermost brace stays as it was.
    added = {"  },\n", "  \"mcpServers\": {\n"};
    for (auto& line : entry_lines(home.program(), "    ")) added.push_back(line);
    added.push_back("  }\n");
    EXPECT_EQ(view.net, net_change({"  }\n"}, added));
  }
  EXPECT_EQ(file_text(backup_path_for(config)), c.before) << "the first write keeps the text it replaced";
}

// The token step on the same files once they hold the entry: only the
// entry's lines change, the file stays owner-only, and the backup taken by
// the first write stands.
TEST_P(EntryFixtures, ATokenChangesOnlyTheEntrysLines) {
  const FixtureCase& c = GetParam();
  ClientHome home;
  const fs::path config = home.home() / c.relative_path;
  write_text(config, c.before);
  ::chmod(config.c_str(), 0644);
  ASSERT_TRUE(upsert_client_server_entry(config, home.program()).ok());
  // Taken between the two writes, so the diff below shows the token step without the lines the
  // entry step added.
  const std::string with_entry = file_text(config);

  auto written = write_token_env(config, kClientTokenVariable, "tq_token_one");
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(written.value(), TokenWriteOutcome::kWritten);
  const OracleView view = oracle("json", with_entry, config);
  ASSERT_TRUE(view.parsed_ok) << view.error;
  EXPECT_EQ(view.parsed["mcpServers"]["tavelquorn"],
            nlohmann::json({{"command", home.program().string()}, {"env", {{"TAVELQUORN_CLIENT_TOKEN", "tq_token_one"}}}}));
  // One line goes and four come: the command line returns with a comma because `env` now follows
  // it, and `env` takes three lines of its own.
  EXPECT_EQ(view.net, net_change({"      \"command\": " + q(home.program()) + "\n"},
                                 {"      \"command\": " + q(home.program()) + ",\n", "      \"env\": {\n",
                                  "        \"TAVELQUORN_CLIENT_TOKEN\": \"tq_token_one\"\n", "      }\n"}));
  // The file was set to 0644 above, so the narrower mode comes from the writers and not from the
  // fixture.
  EXPECT_EQ(mode_of(config), 0600u);
  // The backup still holds the fixture's text, not `with_entry`: the second write did not refresh
  // it.
  EXPECT_EQ(file_text(backup_path_for(config)), c.before);
  EXPECT_EQ(read_entry_env(config, kClientTokenVariable), "tq_token_one");

  // The same token again writes nothing; a new one replaces it in place.
  const std::string once = file_text(config);
  EXPECT_EQ(write_token_env(config, kClientTokenVariable, "tq_token_one").value(), TokenWriteOutcome::kUnchanged);
  EXPECT_EQ(file_text(config), once);
  EXPECT_EQ(write_token_env(config, kClientTokenVariable, "tq_token_two").value(), TokenWriteOutcome::kWritten);
  // Diffed against the text holding the first token, so a second `env` object or a moved entry
  // would show as further lines.
  EXPECT_EQ(oracle("json", once, config).net,
            net_change({"        \"TAVELQUORN_CLIENT_TOKEN\": \"tq_token_one\"\n"},
                       {"        \"TAVELQUORN_CLIENT_TOKEN\": \"tq_token_two\"\n"}));
}

// The name becomes part of the test's name, so each fixture needs a unique one made of letters,
// digits and underscores, without spaces.
INSTANTIATE_TEST_SUITE_P(Clients, EntryFixtures, ::testing::ValuesIn(fixtures()),
                         [](const auto& info) { return info.param.name; });

struct TokenCase {
  std::string name;
  // Kept apart from an empty string, which would mean a file that exists with nothing in it.
  std::optional<std::string> before;  // none: no file
  TokenWriteOutcome expected;
};

TEST(ClientTokens, FilesWithoutAnEntryOfOursAreNeverWritten) {
  ClientHome home;
  // The command by itself is one the writer recognizes, so in the "extra env member" and "args"
  // rows it is the added member alone that leads to kNotRecognizable.
  const std::string own = "\"command\": " + q(home.program());
  // kNotJson covers more than syntax: a repeated key and a servers member of the wrong type land
  // there too. An array at the top is valid JSON without an entry and gives kNoEntry, while the
  // entry writer calls the same text unreadable.
  const std::vector<TokenCase> cases = {
      {"no file", std::nullopt, TokenWriteOutcome::kNoFile},
      {"not JSON", "{\"mcpServers\": ", TokenWriteOutcome::kNotJson},
      {"duplicate key", "{\"mcpServers\": {\"tavelquorn\": {" + own + "}}, \"mcpServers\": {}}",
       TokenWriteOutcome::kNotJson},
      {"servers as an array", "{\"mcpServers\": []}", TokenWriteOutcome::kNotJson},
      {"array at the top", "[]", TokenWriteOutcome::kNoEntry},
      {"no servers", "{\"theme\": \"dark\"}", TokenWriteOutcome::kNoEntry},
      {"other servers only", "{\"mcpServers\": {\"db\": {\"command\": \"pg\"}}}", TokenWriteOutcome::kNoEntry},
      {"extra env member", "{\"mcpServers\": {\"tavelquorn\": {" + own + ", \"env\": {\"DEBUG\": \"1\"}}}}",
       TokenWriteOutcome::kNotRecognizable},
      {"args", "{\"mcpServers\": {\"tavelquorn\": {" + own + ", \"args\": []}}}", TokenWriteOutcome::kNotRecognizable},
      {"another program", "{\"mcpServers\": {\"tavelquorn\": {\"command\": \"npx\"}}}",
       TokenWriteOutcome::kNotRecognizable},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one home, so each gets its own file name; otherwise a file or backup from one
    // row could be taken for another's.
    const fs::path config = home.home() / (c.name + ".json");
    if (c.before) write_text(config, *c.before);
    auto written = write_token_env(config, kClientTokenVariable, "tq_token");
    // Declining to write is an ordinary outcome and not an error, so the result has to be ok in
    // every row before its value is compared.
    ASSERT_TRUE(written.ok()) << written.error().message();
    EXPECT_EQ(written.value(), c.expected);
    if (c.before) {
      EXPECT_EQ(file_text(config), *c.before);
    }
    EXPECT_FALSE(fs::exists(backup_path_for(config)));
    EXPECT_EQ(read_entry_env(config, kClientTokenVariable), std::nullopt);
  }
}

struct RefusalCase {
  std::string name;
  std::string before;
  UpsertOutcome expected;
};

TEST(McpEntry, FilesItCannotSafelyRewriteAreLeftAlone) {
  // Two kinds of refusal. Text that can't be read strictly, or whose top level or servers member
  // is not an object, is kUnreadableExistingConfig. A readable file whose "tavelquorn" entry has a
  // shape or program the writer doesn't take for its own is kAlreadyConfigured. The rows under
  // /gone name a missing program and still aren't repaired, because `args` or a token that is not
  // a string makes the entry the person's.
  const std::vector<RefusalCase> cases = {
      {"comment", "{\n  // mine\n  \"mcpServers\": {}\n}", UpsertOutcome::kUnreadableExistingConfig},
      {"trailing comma", "{\n  \"mcpServers\": {},\n}", UpsertOutcome::kUnreadableExistingConfig},
      {"array at the top", "[]", UpsertOutcome::kUnreadableExistingConfig},
      {"servers as an array", "{\"mcpServers\": []}", UpsertOutcome::kUnreadableExistingConfig},
      {"not UTF-8", "{\"mcpServers\": {\"x\": {\"command\": \"\xff\"}}}", UpsertOutcome::kUnreadableExistingConfig},
      // Which of the two the client takes is its own affair; a rewrite
      // would keep only one.
      {"duplicate key", "{\"a\": 1, \"a\": 2, \"mcpServers\": {}}", UpsertOutcome::kUnreadableExistingConfig},
      {"duplicate server", "{\"mcpServers\": {\"x\": {\"command\": \"a\"}, \"x\": {\"command\": \"b\"}}}",
       UpsertOutcome::kUnreadableExistingConfig},
      {"user entry with args",
       "{\"mcpServers\": {\"tavelquorn\": {\"command\": \"/gone/tavelquorn/tavelquorn_stdio\", \"args\": []}}}",
       UpsertOutcome::kAlreadyConfigured},
      {"entry naming another program", "{\"mcpServers\": {\"tavelquorn\": {\"command\": \"/usr/bin/node\"}}}",
       UpsertOutcome::kAlreadyConfigured},
      {"token of another type",
       "{\"mcpServers\": {\"tavelquorn\": {\"command\": \"/gone/tavelquorn/tavelquorn_stdio\", \"env\": "
       "{\"TAVELQUORN_CLIENT_TOKEN\": 7}}}}",
       UpsertOutcome::kAlreadyConfigured},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home for each row, since every row writes the same mcp.json and expects no backup
    // next to it.
    ClientHome home;
    const fs::path config = home.home() / "mcp.json";
    write_text(config, c.before);
    auto outcome = upsert_client_server_entry(config, home.program());
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_EQ(outcome.value(), c.expected);
    EXPECT_EQ(file_text(config), c.before);
    EXPECT_FALSE(fs::exists(backup_path_for(config)));
  }
}

TEST(McpEntry, MissingOrBlankFileGetsOnlyTheEntryAndNoBackup) {
  // The first round has no file at all, the second a file of whitespace only; both have to end
  // with the same text.
  for (const std::optional<std::string>& before : {std::optional<std::string>(), std::optional<std::string>(" \n\t\n")}) {
    ClientHome home;
    const fs::path config = home.home() / ".cursor" / "mcp.json";
    if (before) {
      write_text(config, *before);
      ::chmod(config.c_str(), 0644);
    }
    auto outcome = upsert_client_server_entry(config, home.program());
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_EQ(outcome.value(), UpsertOutcome::kRegistered);
    // The exact text is pinned, including the two-space indents and the missing final newline that
    // the fixtures above rely on.
    EXPECT_EQ(file_text(config), "{\n  \"mcpServers\": {\n    \"tavelquorn\": {\n      \"command\": " +
                                     q(home.program()) + "\n    }\n  }\n}");
    // Neither an absent file nor a blank one holds anything worth keeping, so no backup is made.
    EXPECT_FALSE(fs::exists(backup_path_for(config)));
    // A new file starts owner-only; an existing one keeps its bits.
    EXPECT_EQ(mode_of(config), before ? 0644u : 0600u);
  }
}

TEST(McpEntry, StaleOwnEntryIsRepairedInPlaceWithItsTokenAndBackedUpOnce) {
  ClientHome home;
  const fs::path config = home.home() / "claude_desktop_config.json";
  // The entry stands between two others and names a program that is gone. Removing it and adding
  // it again at the end would change the lines around "last" as well, which the one-line diff
  // below would catch.
  const std::string before = "{\n  \"mcpServers\": {\n    \"first\": {\n      \"command\": \"a\"\n    },\n"
                             "    \"tavelquorn\": {\n      \"command\": " + q(home.gone_program()) + ",\n"
                             "      \"env\": {\n        \"TAVELQUORN_CLIENT_TOKEN\": \"tq_secret\"\n      }\n    },\n"
                             "    \"last\": {\n      \"command\": \"b\"\n    }\n  }\n}";
  write_text(config, before);
  ::chmod(config.c_str(), 0644);

  auto outcome = upsert_client_server_entry(config, home.program());
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_EQ(outcome.value(), UpsertOutcome::kRepaired);
  const OracleView view = oracle("json", before, config);
  EXPECT_EQ(view.net, net_change({"      \"command\": " + q(home.gone_program()) + ",\n"},
                                 {"      \"command\": " + q(home.program()) + ",\n"}));
  EXPECT_EQ(file_text(backup_path_for(config)), before);
  EXPECT_EQ(mode_of(backup_path_for(config)), 0600u) << "the backup holds a token";
  EXPECT_EQ(mode_of(config), 0600u) << "a file that carries a token is not left readable by others";

  // The program moves again: the second repair leaves the backup as the
  // first write made it.
  const fs::path next = home.root() / "next" / "tavelquorn" / "tavelquorn_stdio";
  write_text(next, "#!/bin/sh\n");
  // The entry's command has to name a missing program before the second call; an own entry whose
  // program exists is the case OwnEntryWhoseProgramExistsIsNotRewritten expects to be left alone.
  fs::remove(home.program());
  auto again = upsert_client_server_entry(config, next);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again.value(), UpsertOutcome::kRepaired);
  EXPECT_EQ(read_json_config(config)->at("mcpServers").at("tavelquorn").at("env").at("TAVELQUORN_CLIENT_TOKEN"),
            "tq_secret");
  // Still the text that names the first missing program, not the state between the two repairs.
  EXPECT_EQ(file_text(backup_path_for(config)), before);
}

TEST(McpEntry, OwnEntryWhoseProgramExistsIsNotRewritten) {
  ClientHome home;
  const fs::path config = home.home() / "mcp.json";
  // Written without any whitespace, so even a rewrite that kept every value would show as a
  // changed text.
  const std::string before = "{\"mcpServers\":{\"tavelquorn\":{\"command\":" + q(home.program()) + "}}}";
  write_text(config, before);
  auto outcome = upsert_client_server_entry(config, home.program());
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.value(), UpsertOutcome::kAlreadyConfigured);
  EXPECT_EQ(file_text(config), before) << "no reformatting of the user's file";
}

TEST(McpEntry, MissingProgramAddsNothing) {
  ClientHome home;
  const fs::path config = home.home() / "mcp.json";
  auto outcome = upsert_client_server_entry(config, home.gone_program());
  ASSERT_TRUE(outcome.ok());
  // The program is looked for before anything is written, and its absence is reported as an
  // outcome with ok() true. No configuration comes into being that points at nothing.
  EXPECT_EQ(outcome.value(), UpsertOutcome::kTavelquornStdioBinaryMissing);
  EXPECT_FALSE(fs::exists(config));
}

TEST(McpEntry, LinkedConfigurationIsWrittenThroughToItsTarget) {
  ClientHome home;
  const fs::path real = home.root() / "dotfiles" / "claude_desktop_config.json";
  const std::string before = "{\"preferences\": {}}";
  write_text(real, before);
  const fs::path link = home.home() / "claude_desktop_config.json";
  fs::create_symlink(real, link);
  auto outcome = upsert_client_server_entry(link, home.program());
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_EQ(outcome.value(), UpsertOutcome::kRegistered);
  // Renaming a new file over the link's own path would have left a regular file here and the
  // dotfiles copy unchanged.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(config_has_tavelquorn_entry(real));
  // The backup lies beside the file that was really changed, not beside the link.
  EXPECT_EQ(file_text(backup_path_for(real)), before);
  EXPECT_FALSE(fs::exists(backup_path_for(link)));
}

// The person took the write permission away: the file is not replaced
// behind their back, and the error says so and what to do.
TEST(McpEntry, ReadOnlyConfigurationIsLeftAsItIs) {
  ClientHome home;
  const fs::path config = home.home() / ".cursor" / "mcp.json";
  write_text(config, "{\"mcpServers\": {\"mine\": {\"command\": \"x\"}}}");
  ::chmod(config.c_str(), 0444);
  auto outcome = upsert_client_server_entry(config, home.program());
  // Replacing a file by rename takes write permission on the folder, not on the file, so the 0444
  // bits alone would not prevent it. Unlike the refusals above, this one comes back as an error
  // with a message.
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(),
            "it is read-only, so it was left as it is; to let TavelQuorn change it, make it writable (chmod u+w " +
                config.string() + "), then try again");
  // The description puts the file's path in front and carries the error's text along whole, so the
  // advice reaches the person.
  EXPECT_EQ(describe_upsert_outcome(outcome, config).text,
            "Couldn't update " + config.string() + ": " + outcome.error().message());
  EXPECT_EQ(file_text(config), "{\"mcpServers\": {\"mine\": {\"command\": \"x\"}}}");
  EXPECT_EQ(mode_of(config), 0444u);
  EXPECT_EQ(names_in(config.parent_path()), std::vector<std::string>{"mcp.json"}) << "no backup, no temporary file";
}

// A configuration kept in a dotfiles folder and linked into place stays a
// link: written through when the folder it names is there, refused with the
// target named when it is not yet.
TEST(McpEntry, DanglingLinkStaysALink) {
  struct Case {
    std::string name;
    // The `relative` flag decides the use: true puts the text into the link as it stands, false
    // joins it to the root first.
    std::string link_target;  // relative to the root, or to the link's folder
    bool relative;
    bool folder_exists;
  };
  // From the .cursor folder inside the home, "../../" climbs to the root, so all three rows name
  // the same target file.
  const std::vector<Case> cases = {
      {"absolute, folder there", "dotfiles/cursor/mcp.json", false, true},
      {"relative, folder there", "../../dotfiles/cursor/mcp.json", true, true},
      {"absolute, folder missing", "dotfiles/cursor/mcp.json", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientHome home;
    const fs::path link = home.home() / ".cursor" / "mcp.json";
    fs::create_directories(link.parent_path());
    const fs::path target = home.root() / "dotfiles" / "cursor" / "mcp.json";
    // Only the folder is made, never the target file, so the link dangles in every row. The row
    // without the folder is the one that must be refused.
    if (c.folder_exists) fs::create_directories(target.parent_path());
    fs::create_symlink(c.relative ? fs::path(c.link_target) : home.root() / c.link_target, link);

    auto outcome = upsert_client_server_entry(link, home.program());
    // Checked before the outcome, because it has to hold for a write and for a refusal alike.
    EXPECT_TRUE(fs::is_symlink(link));
    if (c.folder_exists) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().message();
      EXPECT_EQ(outcome.value(), UpsertOutcome::kRegistered);
      EXPECT_TRUE(config_has_tavelquorn_entry(target));
      // The link's own folder gains neither a backup nor a temporary file.
      EXPECT_EQ(names_in(link.parent_path()), std::vector<std::string>{"mcp.json"});
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().message(),
                "it is a link to " + target.string() + ", whose folder " + target.parent_path().string() +
                    " doesn't exist, so nothing was written; create that folder (or check out the files the link "
                    "belongs to), then try again");
      // The refusal also means that the writer did not create the missing folder itself.
      EXPECT_FALSE(fs::exists(target.parent_path()));
    }
  }
}

// A file this system created holds only its own entry: a later write (the
// token) takes no backup of it, so repair never offers it back as the
// person's.
TEST(McpEntry, NoBackupIsTakenOfTextThisSystemWrote) {
  ClientHome home;
  const fs::path config = home.home() / ".cursor" / "mcp.json";
  ASSERT_EQ(upsert_client_server_entry(config, home.program()).value(), UpsertOutcome::kRegistered);
  auto token = write_token_env(config, kClientTokenVariable, "tqc_first");
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(token.value(), TokenWriteOutcome::kWritten);
  // The text the token replaced held nothing but the entry written two steps earlier.
  EXPECT_FALSE(fs::exists(backup_path_for(config)));

  // The person's own server next to ours is theirs: now a backup is due.
  const std::string theirs =
      "{\"mcpServers\": {\"mine\": {\"command\": \"x\"}, \"tavelquorn\": {\"command\": " + q(home.program()) + "}}}";
  write_text(config, theirs);
  // Same path and same call as before; what differs is the content being replaced. Another server
  // in it is enough to make a backup due, and the copy keeps the whole text, our entry included.
  ASSERT_EQ(write_token_env(config, kClientTokenVariable, "tqc_second").value(), TokenWriteOutcome::kWritten);
  EXPECT_EQ(file_text(backup_path_for(config)), theirs);
}

// An empty backup is what a write that failed left: the next write puts a
// whole copy in its place; a whole backup stays as the first write made it.
TEST(McpEntry, AnEmptyBackupIsReplacedByAWholeCopy) {
  ClientHome home;
  const fs::path config = home.home() / ".cursor" / "mcp.json";
  const std::string before = "{\"mcpServers\": {\"mine\": {\"command\": \"x\"}}}";
  write_text(config, before);
  // Stands for the failed copy: the backup's name is taken, but there is nothing in it.
  write_text(backup_path_for(config), "");
  ASSERT_EQ(upsert_client_server_entry(config, home.program()).value(), UpsertOutcome::kRegistered);
  EXPECT_EQ(file_text(backup_path_for(config)), before);
  EXPECT_EQ(mode_of(backup_path_for(config)), 0600u);

  // By now the backup is whole, so this second write has to leave it at `before`, though the text
  // it replaces holds the person's server as well.
  ASSERT_EQ(write_token_env(config, kClientTokenVariable, "tqc_x").value(), TokenWriteOutcome::kWritten);
  EXPECT_EQ(file_text(backup_path_for(config)), before);
  EXPECT_EQ(names_in(config.parent_path()), (std::vector<std::string>{"mcp.json", "mcp.json.bak-original"}));
}

TEST(ConfigFileWrite, WritersAtTheSameMomentEachReplaceTheFileWhole) {
  // The tray, the admin tool and the uninstaller may write one file at once;
  // a shared temporary name would make all but one fail, or mix their bytes.
  ClientHome home;
  const fs::path config = home.home() / "mcp.json";
  write_text(config, "{}");
  // A link planted where a fixed temporary name would be is never followed.
  const fs::path planted = home.root() / "planted";
  fs::create_symlink(planted, home.home() / "mcp.json.tmp");
  // Eight threads share one target file; the count of failures is atomic because any of them may
  // raise it.
  constexpr int kWriters = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // `i` is captured by value since the loop changes it while threads run. The rest can be held
    // by reference because all threads are joined before those objects go away.
    writers.emplace_back([&, i] {
      // Each writer passes the "{}" that stood there at the start, even if another has replaced it
      // by then; zero failures means that this doesn't make a write fail.
      if (!write_config_file(config, std::string("{}"), "{\"writer\": " + std::to_string(i) + "}").ok()) ++failures;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // parse throws on mixed or cut-off text. Which writer came last is left open, so only the key is
  // checked and not its number.
  const nlohmann::json written = nlohmann::json::parse(file_text(config));
  EXPECT_TRUE(written.contains("writer"));
  EXPECT_FALSE(fs::exists(planted));
  int leftovers = 0;
  for (const auto& entry : fs::directory_iterator(home.home())) {
    // The planted link ends in .tmp itself and is meant to stay, so links are left out of the
    // count.
    if (entry.path().extension() == ".tmp" && !fs::is_symlink(entry.path())) ++leftovers;
  }
  EXPECT_EQ(leftovers, 0);
}

TEST(McpEntry, RecognizableShapes) {
  const std::string own = "/opt/tavelquorn/tavelquorn_stdio";
  // Recognition takes a command string ending in the expected folder and program, plus at most an
  // `env` that holds one or both of the two known variables as strings. An empty `env`, an unknown
  // variable beside a known one, or `args` even when empty makes the entry someone else's.
  const std::vector<std::pair<nlohmann::ordered_json, bool>> cases = {
      {{{"command", own}}, true},
      {{{"command", own}, {"env", {{"TAVELQUORN_CLIENT_TOKEN", "t"}}}}, true},
      {{{"command", own}, {"env", {{"TAVELQUORN_DIR", "/home/u/altdata"}}}}, true},
      {{{"command", own}, {"env", {{"TAVELQUORN_DIR", "/home/u/altdata"}, {"TAVELQUORN_CLIENT_TOKEN", "t"}}}}, true},
      {{{"command", own}, {"env", {{"TAVELQUORN_DIR", 5}}}}, false},
      {{{"command", own}, {"env", nlohmann::ordered_json::object()}}, false},
      {{{"command", own}, {"env", {{"TAVELQUORN_CLIENT_TOKEN", "t"}, {"X", "1"}}}}, false},
      {{{"command", own}, {"env", {{"OTHER", "t"}}}}, false},
      {{{"command", own}, {"args", nlohmann::ordered_json::array()}}, false},
      {{{"command", "/opt/other/tavelquorn_stdio"}}, false},
      {{{"command", 3}}, false},
      {nlohmann::ordered_json("x"), false},
  };
  for (const auto& [entry, expected] : cases) {
    EXPECT_EQ(is_recognizable_tavelquorn_entry(entry), expected) << entry.dump();
  }
}

}  // namespace
}  // namespace tq::client_config::testing
