// The secrets tool at a terminal (a new pseudo-terminal that is the tool's
// controlling terminal and its standard streams): a pasted key never shown,
// the terminal's paste limit, consent given only by what is typed at the
// controlling terminal after the question (typed-ahead input and a
// standard input that is another terminal cannot answer), refusals, and a
// whole run that asks, reads the missing key and starts the program.
#include "secret_tool_support.h"

namespace tq::secret_tool::testing {
namespace {

const std::string kQuestion = "Allow it? [y/N] ";

TEST_F(SecretTool, AKeyPastedAtTheTerminalIsNeverShown) {
  const TerminalOutcome set = at_terminal({"set", "OPENAI_API_KEY"}, {{"then press Return", "sk-terminal-secret\n"}});
  EXPECT_EQ(set.code, 0) << set.shown;
  EXPECT_NE(set.shown.find("Paste OPENAI_API_KEY, then press Return, or press Return alone to stop: "),
            std::string::npos);
  EXPECT_NE(set.shown.find("OPENAI_API_KEY is saved."), std::string::npos);
  EXPECT_EQ(set.shown.find("sk-terminal-secret"), std::string::npos) << set.shown;
  EXPECT_EQ(stored("user-OPENAI-API-KEY"), "sk-terminal-secret");

  // At the keyboard a saved key may be replaced; a line the terminal may
  // have cut is refused even though trimming would leave a valid key.
  const TerminalOutcome too_long =
      at_terminal({"set", "OPENAI_API_KEY"}, {{"then press Return", "sk-" + std::string(900, 'x') + std::string(100, ' ') + "\n"}});
  EXPECT_EQ(too_long.code, 1);
  EXPECT_NE(too_long.shown.find("That is longer than a terminal can take in one paste, so it may have been cut short."),
            std::string::npos);
  const TerminalOutcome replaced = at_terminal({"set", "OPENAI_API_KEY"}, {{"then press Return", "sk-second\n"}});
  EXPECT_EQ(replaced.code, 0);
  EXPECT_EQ(stored("user-OPENAI-API-KEY"), "sk-second");
  const TerminalOutcome stopped = at_terminal({"set", "OTHER_KEY"}, {{"then press Return", "\n"}});
  EXPECT_EQ(stopped.code, 1);
  EXPECT_NE(stopped.shown.find("tavelquorn_secret: The key is empty."), std::string::npos);
}

TEST_F(SecretTool, InterruptedWhileTypingHiddenTheTerminalEchoesAgain) {
  // The shell outlives the interrupt and asks the terminal how it is left.
  const TerminalOutcome interrupted = on_terminal(
      {"/bin/sh", "-c", "trap : INT; \"$0\" set SOME_KEY; echo \"ended $?\"; stty -a | tr ' ' '\\n' | grep -x -- '-*echo'",
       kTool},
      {{"then press Return", "\x03"}});
  EXPECT_EQ(interrupted.code, 0);
  EXPECT_NE(interrupted.shown.find("ended 130\r\necho\r\n"), std::string::npos) << interrupted.shown;
  EXPECT_FALSE(fs::exists(account_ / "user-keys.json"));
}

TEST_F(SecretTool, OnlyAnAnswerTypedAfterTheQuestionAllows) {
  struct Case {
    std::string label;
    nlohmann::json plan;
    std::string answer;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"yes", {}, "yes\n", true},
      {"Yes with spaces", {}, "  Yes \n", true},
      {"y", {}, "y\n", true},
      {"no", {}, "n\n", false},
      {"empty", {}, "\n", false},
      {"end of input", {}, "\x04", false},
      {"something else", {}, "sure\n", false},
      // Typed before the question was shown: thrown away, so the empty
      // answer after it counts.
      {"typed ahead", {{"typeahead", "y\n"}}, "\n", false},
      // Standard input is a terminal too, but not the controlling one, and
      // it holds a yes: the question is answered at the controlling one.
      {"yes on standard input", {{"stdin_other", "y\n"}}, "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(account::disallow_program(account_, "OPENAI_API_KEY", reporter_text()).ok());
    const TerminalOutcome asked =
        at_terminal({"allow", "OPENAI_API_KEY", reporter_.string()}, {{kQuestion, c.answer}}, c.plan);
    EXPECT_NE(asked.shown.find(reporter_text() + "\r\nwants to be given OPENAI_API_KEY. It can read the key every "
                                                 "time it runs.\r\n" + kQuestion),
              std::string::npos)
        << asked.shown;
    EXPECT_EQ(asked.code, c.allowed ? 0 : 1);
    EXPECT_EQ(list().allowed.size(), c.allowed ? 1u : 0u);
    if (c.allowed) {
      EXPECT_NE(asked.shown.find(reporter_text() + " can now be given OPENAI_API_KEY."), std::string::npos);
    } else {
      EXPECT_NE(asked.shown.find("tavelquorn_secret: Not allowed."), std::string::npos) << asked.shown;
    }
    EXPECT_TRUE(list().asks.empty());
  }
}

TEST_F(SecretTool, TheQuestionWarnsOfInterpretersAndShowsNamesAsText) {
  const TerminalOutcome shell = at_terminal({"allow", "OPENAI_API_KEY", "sh"}, {{kQuestion, "n\n"}});
  EXPECT_NE(shell.shown.find("This program runs other commands, so allowing it lets anything started through it "
                             "read OPENAI_API_KEY.\r\n" + kQuestion),
            std::string::npos)
      << shell.shown;

  // A file name that would redraw the line it is shown on.
  const fs::path tricky = root_.path() / "x\r\x1b[2Kgit";
  fs::copy_file(reporter_, tricky);
  const TerminalOutcome named = at_terminal({"allow", "OPENAI_API_KEY", tricky.string()}, {{kQuestion, "n\n"}});
  EXPECT_NE(named.shown.find("x\\u{d}\\u{1b}[2Kgit\r\nwants to be given"), std::string::npos) << named.shown;
  EXPECT_EQ(named.shown.find("\x1b[2K"), std::string::npos);
}

TEST_F(SecretTool, RemovingAKeyAtTheKeyboard) {
  save("OPENAI_API_KEY", "sk-1");
  allow("OPENAI_API_KEY", reporter_);
  const TerminalOutcome removed = at_terminal({"delete", "OPENAI_API_KEY"}, {});
  EXPECT_EQ(removed.code, 0);
  EXPECT_NE(removed.shown.find("OPENAI_API_KEY is removed."), std::string::npos);
  EXPECT_FALSE(stored("user-OPENAI-API-KEY"));
  EXPECT_TRUE(list().saved.empty());
  EXPECT_TRUE(list().allowed.empty());
  EXPECT_EQ(at_terminal({"delete", "NEVER_SAVED"}, {}).code, 0) << "an absent key is removed already";
}

TEST_F(SecretTool, ARunAtTheKeyboardAsksReadsTheMissingKeyAndStartsTheProgram) {
  save("OPENAI_API_KEY", "sk-saved-value");
  const fs::path out = root_.path() / "program-stdout";
  const TerminalOutcome run =
      at_terminal({"run", "OPENAI_API_KEY,NEW_TOKEN", "--", reporter_.string(), report_.string(), "5"},
                  {{kQuestion, "y\n"}, {kQuestion, "y\n"}, {"then press Return", "pasted-new-value\n"}},
                  {{"stdout_file", out.string()}});
  EXPECT_EQ(run.code, 5) << run.shown;
  EXPECT_NE(run.shown.find("NEW_TOKEN isn't saved on this computer yet.\r\n"), std::string::npos);
  EXPECT_NE(run.shown.find("NEW_TOKEN is saved. You won't be asked again.\r\n"), std::string::npos);
  EXPECT_EQ(run.shown.find("value"), std::string::npos) << "no key shown: " << run.shown;
  auto given = reported();
  ASSERT_TRUE(given.has_value());
  const auto environ = (*given)["environ"].get<std::vector<std::string>>();
  EXPECT_EQ(std::count(environ.begin(), environ.end(), "OPENAI_API_KEY=sk-saved-value"), 1);
  EXPECT_EQ(std::count(environ.begin(), environ.end(), "NEW_TOKEN=pasted-new-value"), 1);
  EXPECT_EQ(list().allowed.size(), 2u);
  EXPECT_EQ(stored("user-NEW-TOKEN"), "pasted-new-value");

  // Declined: nothing runs, and the grants made so far stay.
  fs::remove(report_);
  const TerminalOutcome declined =
      at_terminal({"run", "OPENAI_API_KEY,THIRD_KEY", "--", reporter_.string(), report_.string(), "0"},
                  {{kQuestion, "n\n"}});
  EXPECT_EQ(declined.code, 1);
  EXPECT_NE(declined.shown.find("tavelquorn_secret: Not allowed, so " + reporter_.string() + " was not run."),
            std::string::npos)
      << declined.shown;
  EXPECT_FALSE(reported().has_value());

  // --no-ask at the keyboard: no question, the ask left for the owner.
  const TerminalOutcome no_ask =
      at_terminal({"run", "--no-ask", "THIRD_KEY", "--", reporter_.string(), report_.string(), "0"}, {});
  EXPECT_EQ(no_ask.code, 1);
  EXPECT_EQ(no_ask.shown.find(kQuestion), std::string::npos);
  ASSERT_EQ(list().asks.size(), 1u);
  EXPECT_EQ(list().asks[0].name, "THIRD_KEY");
  EXPECT_FALSE(reported().has_value());
}

}  // namespace
}  // namespace tq::secret_tool::testing
