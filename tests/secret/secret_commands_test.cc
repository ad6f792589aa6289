// The secrets tool's commands from a script (no terminal): every usage
// error and refusal with its exact line and exit code, the options taken
// out at their first occurrence only, and what each command leaves in the
// key list, the key store and the send choice.
#include "secret_tool_support.h"

#include "common/keystore_where.h"

namespace tq::secret_tool::testing {
namespace {

// Each test runs the secrets tool through the fixture's tool(), which takes the arguments and an
// optional piped input and returns the exit code and both output streams. What a command left
// behind is then read from the key list, the key store or the files in the account folder. State
// carries over from one command to the next within a test, so the order of the calls matters and
// many checks depend on the keys saved or asked for before them.
const std::string kNotAName =
    "That isn't a key name. Use capitals, digits and underscores, starting with a letter, like OPENAI_API_KEY.";
const std::string kNothingSaved = "No keys saved yet. Add one with: tavelquorn_secret set NAME\n";

TEST_F(SecretTool, EveryUsageErrorAndRefusalEndsWithItsLineAndCodeOne) {
  // The folder gives one case a path that exists but cannot be run as a program.
  fs::create_directories(root_.path() / "a-folder");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string say_what = "say what to run after --, for example: tavelquorn_secret run OPENAI_API_KEY -- ./my-script.sh";
  // Several rows rest on how the arguments are taken apart. Of two --local options only the first
  // is taken out, so the second counts as a word too many and gives the usage text. A lone comma
  // given to run names no key at all. A missing -- and a -- with nothing after it get the same
  // advice.
  const std::vector<Case> cases = {
      {{"frob"}, kUsage},
      {{"set"}, kUsage},
      {{"list", "x"}, kUsage},
      {{"set", "KEY_A", "B"}, kUsage},
      {{"set", "KEY_A", "--local", "--local"}, kUsage},
      {{"run", "KEY_A", "KEY_B", "--", "/bin/true"}, kUsage},
      {{"local", "KEY_A", "maybe"}, kUsage},
      {{"allow", "KEY_A"}, kUsage},
      {{"delete", "KEY_A", "--no-ask", "--no-ask"}, kUsage},
      {{"a", "b", "c", "d"}, kUsage},
      {{"send", "maybe"}, "use: tavelquorn_secret send on|off|status"},
      {{"run", "KEY_A"}, say_what},
      {{"run", "KEY_A", "--"}, say_what},
      {{"run", ",", "--", "/bin/true"},
       "say which key to give it, for example: tavelquorn_secret run OPENAI_API_KEY -- ./my-script.sh"},
      {{"run", "KEY_A", "--", "no-such-program-here"}, "couldn't find a program called no-such-program-here"},
      {{"run", "KEY_A", "--", "./no-such-program-here"}, "couldn't find a program called ./no-such-program-here"},
      {{"run", "KEY_A", "--", (root_.path() / "a-folder").string()},
       "couldn't find a program called " + (root_.path() / "a-folder").string()},
      {{"run", "lower", "--", "/bin/true"}, kNotAName},
      {{"set", "lower"}, kNotAName},
      {{"request", "9KEY"}, kNotAName},
      {{"allow", "lower", "/bin/true"}, kNotAName},
      {{"disallow", "lower", "/bin/true"}, kNotAName},
      {{"delete", "KEY_A"},
       "Removing a key needs you at the keyboard. Run this in a terminal, or remove KEY_A from the TavelQuorn menu: "
       "Keys."},
      {{"local", "KEY_A", "on"}, "KEY_A isn't saved here."},
      {{"disallow", "KEY_A", "no-such-program-here"}, "couldn't find a program called no-such-program-here"},
      {{"allow", "KEY_A", "no-such-program-here"}, "couldn't find a program called no-such-program-here"},
      {{"set", "KEY_A"}, "The key is empty."},
  };
  for (const Case& c : cases) {
    // All rows share the same checks, so the arguments are added to a failure to show which row it
    // was.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome run = tool(c.args);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "tavelquorn_secret: " + c.message + "\n");
    // A refusal writes to the error stream alone, so a script reading the output gets nothing.
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(fs::exists(account_ / "user-keys.json")) << "no refusal above changed the list";
  EXPECT_FALSE(fs::exists(account_ / "secrets"));
}

TEST_F(SecretTool, ListingAndRequestsWithTheirOptions) {
  EXPECT_EQ(tool({}).out, kNothingSaved);
  EXPECT_EQ(tool({"list"}).out, kNothingSaved);
  EXPECT_EQ(tool({"list", "--local"}).out, kNothingSaved) << "an option the command does not use is ignored";

  // The hex escape ends at the bracket, which is no hex digit. The reason thus holds one escape
  // character followed by "[2J", and only that character is removed.
  const Outcome asked = tool({"request", "GITHUB_TOKEN", "--why", "for the release\x1b[2J"});
  EXPECT_EQ(asked.code, 0);
  EXPECT_EQ(asked.out, "Asked for GITHUB_TOKEN. Add it from the TavelQuorn menu: Keys.\n");
  // A --why with no word after it is accepted.
  ASSERT_EQ(tool({"request", "EMPTY_REASON", "--why"}).code, 0);
  // --why takes the next word as its value, even one that looks like an option. What remains is an
  // ordinary request for ODD_REASON, with --local as its reason.
  ASSERT_EQ(tool({"--why", "--local", "request", "ODD_REASON"}).code, 0);
  ASSERT_EQ(list().wanted.size(), 3u);
  EXPECT_EQ(list().wanted[0].reason, "for the release[2J") << "the escape character is dropped";
  EXPECT_EQ(list().wanted[0].asked_by, "a command on this computer");
  EXPECT_EQ(list().wanted[1].reason, "");
  EXPECT_EQ(list().wanted[2].reason, "--local");

  save("OPENAI_API_KEY", "sk-1");
  save("ZED_KEY", "z");
  ASSERT_EQ(tool({"local", "ZED_KEY", "on"}).code, 0);
  // The answer is the same as for a key that is missing, but nothing is added to the list.
  const Outcome again = tool({"request", "OPENAI_API_KEY", "--why", "x"});
  EXPECT_EQ(again.out, "Asked for OPENAI_API_KEY. Add it from the TavelQuorn menu: Keys.\n");
  EXPECT_EQ(list().wanted.size(), 3u) << "a saved key is not asked for";

  // Saved keys come first, then the line on where keys are kept, then the wanted ones in the order
  // they were asked for. A reason or a mark is shown in brackets only where there is one.
  EXPECT_EQ(tool({"list"}).out,
            "OPENAI_API_KEY  saved\n"
            "ZED_KEY  saved  (this computer only)\n" +
                tq::testing::keys_kept_here() +
                "\n"
                "GITHUB_TOKEN  needed  (for the release[2J)\n"
                "EMPTY_REASON  needed\n"
                "ODD_REASON  needed  (--local)\n");

  // Opening the file this way empties it first, and the temporary stream closes at the end of the
  // statement, so the tool reads the whole damaged text.
  std::ofstream(account_ / "user-keys.json") << "{not json";
  EXPECT_EQ(tool({"list"}).out, kNothingSaved) << "a damaged list lists as empty";
  // Listing passes over the damage, but a request has to change the list and is therefore refused.
  const Outcome damaged = tool({"request", "NEW_KEY"});
  EXPECT_EQ(damaged.code, 1);
  EXPECT_EQ(damaged.err, "tavelquorn_secret: The list of keys (user-keys.json) is damaged and can't be read.\n");
}

TEST_F(SecretTool, SetFromAPipeSavesANewKeyButNeverReplacesOne) {
  // Only the first line counts and its outer spaces are trimmed, so "pk-first" is stored. The
  // unusual start brings a hint, not a refusal: the key is saved and the exit code is 0.
  const Outcome saved = tool({"set", "OPENAI_API_KEY"}, "  pk-first  \nsecond line\n");
  EXPECT_EQ(saved.code, 0) << saved.err;
  EXPECT_EQ(saved.out, "OPENAI_API_KEY is saved.\nOpenAI keys start with sk-. Check this is the right one.\n");
  EXPECT_EQ(saved.err, "") << "no prompt without a terminal";
  // The store's name for a key is "user-" and the key's name with hyphens for underscores.
  EXPECT_EQ(stored("user-OPENAI-API-KEY"), "pk-first");

  const Outcome replaced = tool({"set", "OPENAI_API_KEY"}, "sk-other\n");
  EXPECT_EQ(replaced.code, 1);
  EXPECT_EQ(replaced.err,
            "tavelquorn_secret: OPENAI_API_KEY is already saved. Replace it at the keyboard, or from the TavelQuorn "
            "menu: Keys.\n");
  // The refused replacement must leave the first value in place.
  EXPECT_EQ(stored("user-OPENAI-API-KEY"), "pk-first");

  const Outcome local = tool({"set", "--local", "LOCAL_KEY"}, "v");
  EXPECT_EQ(local.out, "LOCAL_KEY is saved. It stays on this computer only.\n");
  // LOCAL_KEY stands first in the list although OPENAI_API_KEY was saved earlier, so index 0
  // depends on which keys this test has saved so far.
  EXPECT_TRUE(list().saved[0].local_only);
  EXPECT_EQ(tool({"local", "LOCAL_KEY", "off"}).out, "LOCAL_KEY will be sent to your other computers again.\n");
  EXPECT_FALSE(list().saved[0].local_only);
  // rfind with position 0 tests the start only, so the rest of the sentence is left open.
  EXPECT_EQ(tool({"local", "LOCAL_KEY", "on"}).out.rfind("This key is now kept on this computer only", 0), 0u);
  EXPECT_TRUE(list().saved[0].local_only);

  // A pipe's line is judged by the value rules alone: spaces around a key
  // of the longest length are trimmed first.
  const std::string longest(960, 'k');
  // Fifty spaces and 960 characters make 1010, more than a key may have. That this is saved shows
  // that trimming comes before the length check.
  EXPECT_EQ(tool({"set", "LONG_KEY"}, std::string(50, ' ') + longest + "\n").code, 0);
  EXPECT_EQ(stored("user-LONG-KEY"), longest);
  // With 961 characters and nothing to trim, this is one more than the longest key.
  EXPECT_EQ(tool({"set", "LONGER_KEY"}, longest + "k\n").err, "tavelquorn_secret: That is too long to be a key.\n");
  // The tab stands inside the value, where trimming does not reach it.
  EXPECT_EQ(tool({"set", "TAB_KEY"}, "a\tb\n").err,
            "tavelquorn_secret: That has line breaks or other characters a key can't have. Paste only the key.\n");
}

TEST_F(SecretTool, GrantsFromAScriptOnlyWaitForTheOwner) {
  // The link gives the same program a second path, used below for asking and for withdrawing.
  fs::create_symlink(reporter_, root_.path() / "another-spelling");
  const Outcome asked = tool({"allow", "OPENAI_API_KEY", reporter_.string()});
  // The exit code is 1 although the request was recorded, because the program has not been granted
  // the key yet.
  EXPECT_EQ(asked.code, 1);
  EXPECT_EQ(asked.err, "tavelquorn_secret: " + reporter_text() + " is now waiting for your OK in the TavelQuorn menu: Keys.\n");
  ASSERT_EQ(tool({"allow", "OPENAI_API_KEY", (root_.path() / "another-spelling").string()}).code, 1);
  ASSERT_EQ(list().asks.size(), 1u) << "two spellings of one file are one program";
  EXPECT_EQ(list().asks[0].program, reporter_text());
  EXPECT_TRUE(list().allowed.empty());

  // A file whose name is not text: a grant could not tell it from another
  // file whose name differs in the same bytes.
  const fs::path untextual = root_.path() / "prog-\xff";
  // The copy is a real file, so the refusal below is due to its name and not to a missing program.
  fs::copy_file(reporter_, untextual);
  const Outcome refused = tool({"allow", "OPENAI_API_KEY", untextual.string()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err.rfind("tavelquorn_secret: couldn't find a program called ", 0), 0u) << refused.err;
  // The byte that is not text is written out as \x{ff}, so the message itself stays readable text.
  EXPECT_NE(refused.err.find("prog-\\x{ff}"), std::string::npos) << refused.err;
  EXPECT_EQ(list().asks.size(), 1u);

  // The fixture grants the key directly, which the command above could not do from a script.
  allow("OPENAI_API_KEY", reporter_);
  // The program was granted under its own path and is withdrawn through the link. The grant goes,
  // and so does the request that was still waiting.
  const Outcome withdrawn = tool({"disallow", "OPENAI_API_KEY", (root_.path() / "another-spelling").string()});
  EXPECT_EQ(withdrawn.code, 0);
  EXPECT_EQ(withdrawn.out, reporter_text() + " can no longer be given OPENAI_API_KEY.\n");
  EXPECT_TRUE(list().allowed.empty());
  EXPECT_TRUE(list().asks.empty());
}

TEST_F(SecretTool, TheChoiceToSendKeys) {
  // No choice has been made yet, so this shows that not sending is the default.
  EXPECT_EQ(tool({"send", "status"}).out, "Not sending keys to other computers.\n");
  EXPECT_EQ(tool({"send", "on"}).out, "Keys will be sent to your other computers, except any marked this computer only.\n");
  EXPECT_EQ(tq::testing::file_text(account_ / "synced-keys-send"), "on");
  EXPECT_EQ(tool({"send", "status"}).out, "Sending keys to other computers.\n");
  EXPECT_EQ(tool({"send", "off"}).out, "Keys will no longer be sent from this computer.\n");
  // Switching off removes the file instead of writing "off", so a missing file means the same as
  // never having chosen.
  EXPECT_FALSE(fs::exists(account_ / "synced-keys-send"));
}

}  // namespace
}  // namespace tq::secret_tool::testing
