// The recovery phrase through the real tool: shown once at vault creation,
// saved to a file on request, kept as the pending copy until the person
// says it is written down (also when input ends first), and typed back in
// the numbered layout the tool printed to bring a fresh computer in.
#include <gtest/gtest.h>

#include "account_tool_support.h"

namespace tq::account_tool::test {
namespace {


class RecoveryPhraseTest : public ::testing::Test {
 protected:
  void SetUp() override { service_.switches({{"code", kCode}}); }
  AccountService service_;
};

std::vector<fs::path> files_below(const fs::path& root) {
  std::vector<fs::path> files;
  if (!fs::exists(root)) return files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  return files;
}

TEST_F(RecoveryPhraseTest, SavedShownAndUsedToRecoverOnAFreshComputer) {
  ToolComputer a(service_, "laptop-a");
  const ProgramRun created = a.run({"sign-in", "ana@example.com"}, std::string(kCode) + "\nyes\nSAVE\nyes\n");
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const std::string layout = numbered_layout(created.out);
  const std::vector<std::string> phrase = numbered_words(layout);
  ASSERT_EQ(phrase.size(), 24u);
  EXPECT_EQ(std::count(layout.begin(), layout.end(), '\n'), 4);

  // The saved file holds the same layout under its comment lines.
  const std::vector<fs::path> saved = files_below(a.home() / "Documents" / "TavelQuorn" / "Recovery");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].filename(), "TavelQuorn-recovery-phrase.txt");
  EXPECT_NE(created.out.find("Saved to " + saved[0].string() + ". It isn't encrypted, so keep it somewhere private.\n"),
            std::string::npos);
  const std::string file = read_text(saved[0]);
  EXPECT_EQ(file.substr(0, 2), "# ");
  EXPECT_NE(file.find("\n\n" + layout), std::string::npos) << file;
  EXPECT_EQ((fs::status(saved[0]).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  // Written down: the pending copy is gone.
  EXPECT_EQ(a.run({"create-vault"}).err, "tavelquorn_account: This computer already holds a vault key.\n");

  // A fresh computer signs in, waits for approval, and recovers instead.
  ToolComputer c(service_, "new-laptop");
  ASSERT_EQ(c.run({"sign-in", "ana@example.com"}, std::string(kCode) + "\n\n").exit_code, 1);
  EXPECT_EQ(c.open().state.device_state, "pending");

  // Typed in capitals over two lines with 23 words, the phrase is refused.
  std::string short_phrase;
  for (size_t i = 0; i < 23; ++i) short_phrase += phrase[i] + (i == 11 ? "\n" : " ");
  const ProgramRun refused = c.run({"recover"}, short_phrase + "\n\n");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "tavelquorn_account: the recovery phrase is not valid: expected 24 words, got 23\n");

  // The numbered layout as printed is read to its 24th word and no further.
  const ProgramRun recovered = c.run({"recover"}, layout + "abandon abandon\n");
  ASSERT_EQ(recovered.exit_code, 0) << recovered.err;
  EXPECT_EQ(recovered.out, "Paste or type the 24 recovery words. A numbered list works as it is.\n> > > > "
                           "Recovered. This computer is now active.\n");
  EXPECT_EQ(c.run({"status"}).out, "Account   ana@example.com (" + a.account_id() + ")\nServer    " + service_.base() +
                                       "\nDevice    " + c.device_id() + " (active)\nVault     key version 1\n");
  const ProgramRun devices = c.run({"devices"});
  EXPECT_EQ(devices.out, "  active    linux    laptop-a\n    id " + a.device_id() + "\n* active    linux    new-laptop\n"
                         "    id " + c.device_id() + "\n");
}

// The file the tool saves is the file it reads back: pasted whole, with its
// comment lines and the empty line under them.
TEST_F(RecoveryPhraseTest, TheSavedFilePastedWholeRecoversAFreshComputer) {
  ToolComputer a(service_, "laptop-a");
  ASSERT_EQ(a.run({"sign-in", "ana@example.com"}, std::string(kCode) + "\nyes\nsave\nyes\n").exit_code, 0);
  const std::vector<fs::path> saved = files_below(a.home() / "Documents" / "TavelQuorn" / "Recovery");
  ASSERT_EQ(saved.size(), 1u);
  const std::string file = read_text(saved[0]);
  EXPECT_TRUE(file.starts_with("# TavelQuorn recovery phrase\n#\n# These 24 words are the only way back into your "
                               "encrypted vault if you lose\n"))
      << file;

  ToolComputer c(service_, "new-laptop");
  ASSERT_EQ(c.run({"sign-in", "ana@example.com"}, std::string(kCode) + "\n\n").exit_code, 1);
  const ProgramRun recovered = c.run({"recover"}, file);
  ASSERT_EQ(recovered.exit_code, 0) << recovered.err;
  EXPECT_TRUE(recovered.out.ends_with("Recovered. This computer is now active.\n")) << recovered.out;
  EXPECT_EQ(c.open().state.device_state, "active");

  // An empty line before anything was typed still ends the input.
  ToolComputer d(service_, "other-laptop");
  ASSERT_EQ(d.run({"sign-in", "ana@example.com"}, std::string(kCode) + "\n\n").exit_code, 1);
  const ProgramRun nothing = d.run({"recover"}, "\n" + file);
  EXPECT_EQ(nothing.exit_code, 1);
  EXPECT_EQ(nothing.err, "tavelquorn_account: the recovery phrase is not valid: expected 24 words, got 0\n");
}

TEST_F(RecoveryPhraseTest, APhraseOfAnotherVaultIsRefusedAndChangesNothing) {
  ToolComputer a(service_, "laptop-a");
  ASSERT_EQ(a.run({"sign-in", "ana@example.com"}, std::string(kCode) + "\nyes\nyes\n").exit_code, 0);
  ToolComputer other(service_, "other");
  const ProgramRun theirs = other.run({"sign-in", "bo@example.com"}, std::string(kCode) + "\nyes\nyes\n");
  ASSERT_EQ(theirs.exit_code, 0);

  ToolComputer c(service_, "new-laptop");
  ASSERT_EQ(c.run({"sign-in", "ana@example.com"}, std::string(kCode) + "\n\n").exit_code, 1);
  const ProgramRun wrong = c.run({"recover"}, numbered_layout(theirs.out));
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(wrong.err, "tavelquorn_account: a wrapped key could not be opened: wrong recovery phrase, or the blob "
                       "was altered\n");
  EXPECT_EQ(c.open().state.device_state, "pending");
  EXPECT_EQ(c.open().state.vault_key_version, 0);
}

TEST_F(RecoveryPhraseTest, InputEndingBeforeYesFailsAndKeepsThePendingCopy) {
  ToolComputer a(service_, "laptop-a");
  // Input ends at the phrase question: the run fails instead of asking for
  // ever, and the phrase stays until it is confirmed.
  const ProgramRun ended = a.run({"sign-in", "ana@example.com"}, std::string(kCode) + "\nyes\nmaybe\n");
  EXPECT_EQ(ended.exit_code, 1);
  EXPECT_EQ(ended.err,
            "tavelquorn_account: The recovery phrase wasn't confirmed as written down. It stays on this computer "
            "until you do: run `tavelquorn_account create-vault` to see it again.\n");
  const std::vector<std::string> first = numbered_words(ended.out);
  ASSERT_EQ(first.size(), 24u);
  // "maybe" asks once more, and the end of input ends the questions.
  const std::string question = "Type yes once they're written down, or save to also write them to a text file: ";
  EXPECT_TRUE(ended.out.ends_with("\n\n" + question + question)) << ended.out;

  // The same phrase again, and only "yes" clears it.
  const ProgramRun again = a.run({"create-vault"}, "yes\n");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(numbered_words(again.out), first);
  EXPECT_EQ(a.run({"create-vault"}).err, "tavelquorn_account: This computer already holds a vault key.\n");
}

}  // namespace
}  // namespace tq::account_tool::test
