// The Claude Code plugin folder and the Cursor project rule: written only
// where this system owns the files, rewritten only where they differ.
#include <gtest/gtest.h>

#include "client_config/claude_code_plugin.h"
#include "client_config/client_setup.h"
#include "client_config/cursor_rule.h"
#include "client_home.h"
#include "common/small_disk.h"

namespace tq::client_config::testing {
namespace {

using Kind = PluginOutcome::Kind;

// A refusal comes back as an ok result of kind kRefused, while a failed write comes back as an
// error. Both end as kRefused here, but an error also fails the test with its message, so the two
// stay distinguishable.
Kind write_plugin(const ClientPaths& paths, const std::optional<std::string>& token = std::nullopt) {
  auto outcome = write_claude_code_plugin(paths, token);
  EXPECT_TRUE(outcome.ok()) << outcome.error().message();
  return outcome.ok() ? outcome.value().kind : Kind::kRefused;
}

// The steps share one folder and build on each other: created, unchanged, then updated once the
// program path differs.
TEST(ClaudeCodePlugin, WrittenOnceThenLeftAloneThenUpdatedWhenTheProgramMoves) {
  ClientHome home;
  ClientPaths paths = home.paths();
  fs::create_directories(paths.skill_dir());  // an empty folder left by a user counts as none
  EXPECT_EQ(write_plugin(paths), Kind::kCreated);
  EXPECT_EQ(claude_code_state(paths), ClientSetupState::kSetUp);
  // The expected text comes from the generator, so this shows that the files reached the disk
  // whole. The marker and hook checks below compare literal wording.
  for (const auto& [relative, content] : claude_code_plugin_files(paths.stdio_program, std::nullopt)) {
    EXPECT_EQ(file_text(paths.skill_dir() / relative), content) << relative;
  }
  // The folder tells whoever opens it which program wrote it, in this
  // desktop's words.
  EXPECT_EQ(file_text(paths.skill_dir() / kManagedMarkerName),
            "This directory is TavelQuorn's Claude Code plugin, written by the TavelQuorn tray app. Setting up "
            "Claude Code again from that menu rewrites it; delete the directory to remove the plugin.\n");
  // The hook file is read back as JSON, so the comparison sees the command after JSON unescaping.
  // The quotes left around the path are the shell's and keep a path with spaces one word.
  const OracleView hooks = oracle("json", "", paths.skill_dir() / "hooks" / "hooks.json");
  ASSERT_TRUE(hooks.parsed_ok) << hooks.error;
  const auto& hook = hooks.parsed["hooks"]["UserPromptSubmit"][0]["hooks"][0];
  EXPECT_EQ(hook["command"], "\"" + home.program().string() + "\" --claude-code-hook");
  EXPECT_EQ(hook["timeout"], 5);

  // The time is taken before the second write. Equal times show that the file was not rewritten
  // with the same text, which kUnchanged alone would not prove.
  const auto before = fs::last_write_time(paths.skill_dir() / ".mcp.json");
  EXPECT_EQ(write_plugin(paths), Kind::kUnchanged);
  EXPECT_EQ(fs::last_write_time(paths.skill_dir() / ".mcp.json"), before);

  // A file the user added stays; a plugin pointing at an old installation
  // needs an update and gets it.
  write_text(paths.skill_dir() / "notes.md", "mine");
  const fs::path moved = home.root() / "v2" / "tavelquorn" / "tavelquorn_stdio";
  // The new program has to exist before the setup runs, because a missing program is refused.
  write_text(moved, "#!/bin/sh\n");
  paths.stdio_program = moved;
  EXPECT_EQ(claude_code_state(paths), ClientSetupState::kNeedsUpdate);
  EXPECT_EQ(write_plugin(paths), Kind::kUpdated);
  EXPECT_NE(file_text(paths.skill_dir() / ".mcp.json").find(moved.string()), std::string::npos);
  EXPECT_NE(file_text(paths.skill_dir() / "hooks" / "hooks.json").find(moved.string()), std::string::npos);
  EXPECT_EQ(file_text(paths.skill_dir() / "notes.md"), "mine");
}

// Every file of the plugin in the folder, with its text.
std::map<std::string, std::string> plugin_texts(const ClientPaths& paths) {
  std::map<std::string, std::string> texts;
  // The iterator throws when the folder is missing, so callers check or create it first. Keys are
  // relative, such as "hooks/hooks.json"; directories are skipped, so a leftover empty one does
  // not count as a file.
  for (const auto& entry : fs::recursive_directory_iterator(paths.skill_dir())) {
    if (entry.is_regular_file()) texts[fs::relative(entry.path(), paths.skill_dir()).string()] = file_text(entry.path());
  }
  return texts;
}

// A full disk fails the setup, and leaves each file as it stood: none cut
// short, none empty, no temporary name; with room again the setup writes.
TEST(ClaudeCodePlugin, AFullDiskLeavesTheOldFilesOrNone) {
  ClientHome home;
  ClientPaths paths = home.paths();
  tq::testing::SmallDisk disk(paths.claude_dir, 64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small disk here: " << disk.why_not();

  disk.fill();
  // Running out of room is an error, not a kRefused outcome, so the writer is called directly
  // instead of through write_plugin, which would fail the test.
  EXPECT_FALSE(write_claude_code_plugin(paths, std::nullopt).ok());
  // The folder itself may remain, but it must hold no file. An empty folder counts as none, which
  // is why the next setup reports kCreated.
  if (fs::exists(paths.skill_dir())) EXPECT_EQ(plugin_texts(paths), (std::map<std::string, std::string>{}));

  disk.make_room();
  ASSERT_EQ(write_plugin(paths), Kind::kCreated);
  const std::map<std::string, std::string> before = plugin_texts(paths);
  // Guards the comparison below: an empty or partial snapshot would make "nothing changed" prove
  // little.
  ASSERT_EQ(before.size(), 5u);

  // A moved installation changes the hook and the MCP entry.
  const fs::path moved = home.root() / "v2" / "tavelquorn" / "tavelquorn_stdio";
  write_text(moved, "#!/bin/sh\n");
  paths.stdio_program = moved;
  disk.fill();
  auto full = write_claude_code_plugin(paths, std::nullopt);
  ASSERT_FALSE(full.ok());
  // The system's own text for a full disk shows that the setup failed for want of room and not for
  // another reason.
  EXPECT_NE(full.error().message().find("No space left on device"), std::string::npos) << full.error().message();
  // Comparing whole maps catches each kind of damage: a cut file changes a value, a temporary file
  // adds a key, a lost file removes one.
  EXPECT_EQ(plugin_texts(paths), before);

  disk.make_room();
  EXPECT_EQ(write_plugin(paths), Kind::kUpdated);
  for (const auto& [relative, content] : claude_code_plugin_files(moved, std::nullopt)) {
    EXPECT_EQ(file_text(paths.skill_dir() / relative), content) << relative;
  }
}

TEST(ClaudeCodePlugin, TokenFromTheAdminToolSurvivesTheTraysSetup) {
  ClientHome home;
  const ClientPaths paths = home.paths();
  EXPECT_EQ(write_plugin(paths, std::string("tq_token_1")), Kind::kCreated);
  EXPECT_EQ(mode_of(paths.skill_dir() / ".mcp.json"), 0600u) << "the token is the user's secret";
  // Passing no token means "keep the one in the folder", not "remove it", so this setup finds
  // nothing to change.
  EXPECT_EQ(write_plugin(paths), Kind::kUnchanged);
  EXPECT_EQ(plugin_client_token(paths), "tq_token_1");
  EXPECT_EQ(claude_code_state(paths), ClientSetupState::kSetUp);
  EXPECT_EQ(write_plugin(paths, std::string("tq_token_2")), Kind::kUpdated);
  EXPECT_EQ(plugin_client_token(paths), "tq_token_2");
}

TEST(ClaudeCodePlugin, RefusesAForeignFolderAndAMissingProgram) {
  ClientHome home;
  ClientPaths paths = home.paths();
  // One file of the user's is enough for a refusal, unlike the empty folder in the first test.
  write_text(paths.skill_dir() / "SKILL.md", "the user's own skill");
  auto refused = write_claude_code_plugin(paths, std::nullopt);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused.value().kind, Kind::kRefused);
  EXPECT_EQ(refused.value().message, paths.skill_dir().string() +
                                         " already exists and wasn't created by TavelQuorn, so it was left alone. "
                                         "Move or rename it, then try again.");
  // A count of one shows that nothing was added beside the user's file.
  EXPECT_EQ(std::distance(fs::directory_iterator(paths.skill_dir()), fs::directory_iterator()), 1);

  // A second home is needed: in the first, the foreign folder would cause the refusal by itself
  // and hide the missing program.
  ClientHome bare;
  ClientPaths missing = bare.paths();
  missing.stdio_program = bare.gone_program();
  auto no_program = write_claude_code_plugin(missing, std::nullopt);
  ASSERT_TRUE(no_program.ok());
  EXPECT_EQ(no_program.value().kind, Kind::kRefused);
  EXPECT_FALSE(fs::exists(missing.skill_dir()));
}

TEST(ClaudeCodePlugin, StateWithoutThePlugin) {
  ClientHome home;
  const ClientPaths paths = home.paths();
  EXPECT_EQ(claude_code_state(paths), ClientSetupState::kNotDetected);
  // The settings file alone, even an empty object, turns "not detected" into "detected".
  write_text(paths.claude_json(), "{}");
  EXPECT_EQ(claude_code_state(paths), ClientSetupState::kDetected);
}

TEST(ClaudeCodePlugin, HookCommandEscapesWhatTheShellWouldExpand) {
  // Inside double quotes a POSIX shell still treats the dollar sign, backtick, double quote and
  // backslash as special, so each gets a backslash. The path /home/$USER becomes /home/\$USER, and
  // one backslash becomes two; the literals here double them once more for C++.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/tavelquorn/tavelquorn_stdio", "\"/opt/tavelquorn/tavelquorn_stdio\" --claude-code-hook"},
      {"/home/a \"b\"/tavelquorn/tavelquorn_stdio", "\"/home/a \\\"b\\\"/tavelquorn/tavelquorn_stdio\" --claude-code-hook"},
      {"/home/$USER/`x`/tavelquorn_stdio", "\"/home/\\$USER/\\`x\\`/tavelquorn_stdio\" --claude-code-hook"},
      {"/odd\\name/tavelquorn_stdio", "\"/odd\\\\name/tavelquorn_stdio\" --claude-code-hook"},
  };
  for (const auto& [program, expected] : cases) EXPECT_EQ(claude_code_hook_command(program), expected);
}

TEST(CursorRule, WrittenReplacedOrRefused) {
  ClientHome home;
  const fs::path project = home.root() / "project";
  fs::create_directories(project);
  const fs::path rule = cursor_rule_path(project);

  auto created = write_cursor_rule(project);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created.value().kind, CursorRuleOutcome::Kind::kCreated);
  EXPECT_EQ(describe_cursor_rule_outcome(created), "Wrote the always-on rule " + rule.string() + ".");
  // Searching backwards from position 0 can match only at the very start, so the front matter must
  // open the file.
  EXPECT_EQ(file_text(rule).rfind("---\ndescription: TavelQuorn long-term memory", 0), 0u);

  EXPECT_EQ(write_cursor_rule(project).value().kind, CursorRuleOutcome::Kind::kUnchanged);

  // An older rule of ours (it still carries the comment) is replaced.
  const std::string comment_line = file_text(rule).substr(file_text(rule).find("<!--"));
  // Keeps just the first line of the comment, under different text. That line alone marks the rule
  // as ours; "my own rule" below lacks it and is refused.
  write_text(rule, "old text\n" + comment_line.substr(0, comment_line.find('\n')) + "\n");
  EXPECT_EQ(write_cursor_rule(project).value().kind, CursorRuleOutcome::Kind::kReplaced);
  EXPECT_EQ(file_text(rule), cursor_rule_text());

  write_text(rule, "my own rule\n");
  auto refused = write_cursor_rule(project);
  EXPECT_EQ(refused.value().kind, CursorRuleOutcome::Kind::kRefused);
  EXPECT_EQ(file_text(rule), "my own rule\n");

  // The rule file stands in for a project path that exists but is no directory. This too is an
  // outcome with a message, not an error.
  auto not_folder = write_cursor_rule(rule);
  EXPECT_EQ(not_folder.value().kind, CursorRuleOutcome::Kind::kRefused);
  EXPECT_TRUE(not_folder.value().message.ends_with(" isn't a folder."));
}

}  // namespace
}  // namespace tq::client_config::testing
