// Two computers of one account end to end through the real tool: the first
// signs in by the e-mailed code and creates the vault, the second signs in
// and shows its six pairing words, the first lists the same words and
// approves, and the second receives the vault key. Then the recovery
// phrase the first was shown brings a third, fresh computer in. A computer
// the other removed says so, and comes back by the way it names.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "account/roster.h"
#include "account_pages/sign_in.h"
#include "account_tool_support.h"

namespace tq::account_tool::test {
namespace {


class TwoComputersTest : public ::testing::Test {
 protected:
  void SetUp() override { service_.switches({{"code", kCode}}); }

  // Signs in a first computer and creates the vault; the run's output.
  ProgramRun first_sign_in(const ToolComputer& c, const std::string& email, const std::string& answers) {
    return c.run({"sign-in", email}, std::string(kCode) + "\nyes\n" + answers);
  }

  // Signs `joining` in, approves it on `approver` and confirms it there.
  void pair(const ToolComputer& approver, const ToolComputer& joining) {
    ASSERT_EQ(joining.run({"sign-in", "ana@example.com"}, std::string(kCode) + "\nno\n").exit_code, 1);
    ASSERT_EQ(approver.run({"approve", joining.device_id()}, "yes\n").exit_code, 0);
    ASSERT_EQ(joining.run({"confirm"}).exit_code, 0);
  }

  AccountService service_;
};

TEST_F(TwoComputersTest, PairsBySixWordsAndTheNewComputerReceivesTheVaultKey) {
  ToolComputer a(service_, "laptop-a");
  ToolComputer b(service_, "desktop-b");

  const ProgramRun created = first_sign_in(a, "  Ana@Example.COM ", "yes\n");
  ASSERT_EQ(created.exit_code, 0) << created.err;
  EXPECT_EQ(created.err, "");
  const std::vector<std::string> phrase = numbered_words(created.out);
  ASSERT_EQ(phrase.size(), 24u) << created.out;
  EXPECT_EQ(created.out,
            "Sent a sign-in email to   Ana@Example.COM .\n"
            "Type the 6-digit code, or paste the link: \n"
            "This is the first computer on your TavelQuorn account, so it creates the vault.\n"
            "If you already use TavelQuorn on another computer, stop: something is wrong.\n"
            "Create the vault here? Type yes: \n"
            "RECOVERY PHRASE. Write these 24 words down and keep them somewhere safe.\n"
            "They are the only way back in if you lose every computer. They are not stored anywhere.\n\n" +
                numbered_layout(created.out) +
                "\nType yes once they're written down, or save to also write them to a text file: ");
  EXPECT_EQ(a.open().state.email, "ana@example.com");

  // The second computer shows its words and is not yet trusted.
  const ProgramRun joined = b.run({"sign-in", "ana@example.com"}, std::string(kCode) + "\nno\n");
  EXPECT_EQ(joined.exit_code, 1);
  EXPECT_EQ(joined.err,
            "tavelquorn_account: Not confirmed. Nothing was accepted. Run `tavelquorn_account confirm` once you've "
            "compared.\n");
  const std::vector<std::string> shown =
      tq::testing::pattern_search(joined.out, "\n    ([a-z]+(  [a-z]+){5})\n");
  ASSERT_FALSE(shown.empty()) << joined.out;
  const std::string b_words = shown[1];

  // The first computer lists the pending device with the same six words.
  const ProgramRun listed = a.run({"devices"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::string single_spaced = tq::testing::pattern_replace(b_words, "  ", " ");
  EXPECT_EQ(listed.out, "* active    linux    laptop-a\n    id " + a.device_id() +
                            "\n  pending   linux    desktop-b\n    id " + b.device_id() +
                            "\n    pairing words: " + single_spaced + "\n");

  // Approving asks, shows the words and wraps the keys to the new computer.
  const ProgramRun declined = a.run({"approve", b.device_id()}, "no\n");
  EXPECT_EQ(declined.exit_code, 1);
  EXPECT_EQ(declined.err, "tavelquorn_account: Not approved.\n");
  const ProgramRun approved = a.run({"approve", b.device_id()}, " YES \n");
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  EXPECT_EQ(approved.out, "Approving \"desktop-b\" (linux).\nThe new computer should be showing exactly these words:\n\n"
                          "    " + b_words + "\n\nDo they match? Type yes to approve: Approved. The new computer now "
                          "holds the vault key.\n");

  const ProgramRun received = b.run({"confirm"});
  ASSERT_EQ(received.exit_code, 0) << received.err;
  EXPECT_EQ(received.out,
            "Now approve it on the other computer. Waiting (Ctrl-C to stop; `tavelquorn_account sync` resumes)\u2026\n"
            "Approved. This computer holds vault key versions up to 1.\n");
  EXPECT_EQ(b.open().state.device_state, "active");
  const ProgramRun status = b.run({"status"});
  EXPECT_EQ(status.out, "Account   ana@example.com (" + a.account_id() + ")\nServer    " + service_.base() +
                            "\nDevice    " + b.device_id() + " (active)\nVault     key version 1\n");

  // Both now see each other on the verified roster.
  const ProgramRun from_b = b.run({"devices"});
  EXPECT_EQ(from_b.out, "  active    linux    laptop-a\n    id " + a.device_id() + "\n* active    linux    desktop-b\n"
                        "    id " + b.device_id() + "\n");

  // A rotation on the first reaches the second.
  EXPECT_EQ(a.run({"rotate"}).out, "Rotated to vault key version 2.\n");
  EXPECT_EQ(b.run({"sync"}).out, "Holding vault key versions up to 2.\n");

  // A third computer is turned away; it cannot be approved later.
  ToolComputer c(service_, "stranger");
  ASSERT_EQ(c.run({"sign-in", "ana@example.com"}, std::string(kCode) + "\n\n").exit_code, 1);
  EXPECT_EQ(a.run({"reject", c.device_id()}).out, "Rejected.\n");
  EXPECT_EQ(a.run({"approve", c.device_id()}).err, "tavelquorn_account: No such device.\n");

  // Removing the second computer waits for sync when the service asks:
  // with no daemon to catch up, it says so.
  service_.switches({{"code", kCode}, {"sync_first", 1}});
  const ProgramRun behind = a.run({"remove", b.device_id()});
  EXPECT_EQ(behind.exit_code, 1);
  EXPECT_EQ(behind.out, "This computer is behind on sync. Catching up first...\n");
  EXPECT_TRUE(behind.err.starts_with("tavelquorn_account: This computer is behind on sync and the TavelQuorn daemon "
                                     "isn't answering (")) << behind.err;
  EXPECT_TRUE(behind.err.ends_with("). Start TavelQuorn, let it sync, then remove the device again.\n")) << behind.err;
  service_.switches({{"code", kCode}});
  const ProgramRun removed = a.run({"remove", b.device_id()});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed. The vault key was rotated; that device can't read anything new.\n"
                         "The computer you removed could already read the keys it had synced. Replace those keys "
                         "with the services that issued them.\n");
  EXPECT_EQ(a.open().state.vault_key_version, 3);
  EXPECT_EQ(a.run({"devices"}).out, "* active    linux    laptop-a\n    id " + a.device_id() + "\n");
}

// A computer waiting for approval holds no vault key to check the roster
// with: it cannot call the account's real computers strangers.
TEST_F(TwoComputersTest, AComputerWithoutTheVaultKeySaysTheRosterCantBeCheckedYet) {
  ToolComputer a(service_, "laptop-a");
  ASSERT_EQ(first_sign_in(a, "ana@example.com", "yes\n").exit_code, 0);
  ToolComputer b(service_, "desktop-b");
  ASSERT_EQ(b.run({"sign-in", "ana@example.com"}, std::string(kCode) + "\nno\n").exit_code, 1);
  const ProgramRun listed = b.run({"devices"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, "  active    linux    laptop-a\n    id " + a.device_id() + "\n* pending   linux    desktop-b\n"
                        "    id " + b.device_id() + "\nThis computer holds no vault key yet, so it can't check these "
                        "against the trusted roster.\n");
}

// Answering yes at sign-in waits for the approval made meanwhile on the
// other computer.
TEST_F(TwoComputersTest, ANewComputerThatConfirmsAtSignInWaitsForTheApproval) {
  ToolComputer a(service_, "laptop-a");
  ASSERT_EQ(first_sign_in(a, "ana@example.com", "yes\n").exit_code, 0);
  ToolComputer b(service_, "desktop-b");
  auto joining = std::async(std::launch::async, [&] {
    return b.run({"sign-in", "ana@example.com"}, std::string(kCode) + "\nyes\n");
  });
  // The approval can only be made once the second computer is listed;
  // its confirmation is the last thing it records before it waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  auto confirmed = [&] {
    if (!fs::exists(b.folder() / "account.json")) return false;
    auto opened = account::Account::open(b.folder());
    return opened.ok() && opened->state.pairing_confirmed;
  };
  while (!confirmed() && std::chrono::steady_clock::now() < deadline &&
         joining.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
  }
  const ProgramRun approved = a.run({"approve", b.device_id()}, "yes\n");
  EXPECT_EQ(approved.exit_code, 0) << approved.err;
  const ProgramRun joined = joining.get();
  EXPECT_EQ(joined.exit_code, 0) << joined.err;
  EXPECT_EQ(joined.err, "");
  EXPECT_TRUE(joined.out.ends_with("Now approve it on the other computer. Waiting (Ctrl-C to stop; `tavelquorn_account "
                                   "sync` resumes)\u2026\nApproved. This computer holds vault key versions up to 1.\n"))
      << joined.out;
  EXPECT_EQ(b.open().state.device_state, "active");
}


// A computer removed from the account by another one: every command that
// checks the roster says it was removed and what to do (not a roster that
// reads as tampered), the status shows it, and the way back it names works.
TEST_F(TwoComputersTest, ARemovedComputerSaysSoAndHowToComeBack) {
  ToolComputer a(service_, "laptop-a");
  ASSERT_EQ(first_sign_in(a, "ana@example.com", "yes\n").exit_code, 0);
  ToolComputer b(service_, "desktop-b");
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  const std::string removed_id = b.device_id();
  ASSERT_EQ(a.run({"remove", removed_id}).exit_code, 0);

  const std::string said = std::string("tavelquorn_account: ") + account::kRemovedComputerMessage + "\n";
  for (const std::vector<std::string>& command : {std::vector<std::string>{"devices"}, {"sync"}}) {
    SCOPED_TRACE(command[0]);
    const ProgramRun run = b.run(command);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, said);
  }
  EXPECT_EQ(b.run({"status"}).out, "Account   ana@example.com (" + a.account_id() + ")\nServer    " + service_.base() +
                                       "\nDevice    " + removed_id + " (removed)\nVault     key version 1\n" +
                                       account::kRemovedComputerMessage + "\n");

  const ProgramRun left = b.run({"sign-out", "--remove-device"});
  EXPECT_EQ(left.exit_code, 0) << left.err;
  EXPECT_EQ(left.err, "") << "a computer already removed has nothing to remove";
  const ProgramRun back = b.run({"sign-in", "ana@example.com"}, std::string(kCode) + "\nno\n");
  EXPECT_NE(back.out.find("This computer needs approval from one of your other computers."), std::string::npos)
      << back.out << back.err;
  EXPECT_NE(b.device_id(), removed_id) << "it comes back as a new device";
  const std::vector<std::string> shown = tq::testing::pattern_search(back.out, "\n    ([a-z]+(  [a-z]+){5})\n");
  ASSERT_FALSE(shown.empty()) << back.out;

  // The key it kept is older than the account's: the roster past its
  // removal reads as valid, and it waits for approval like a new computer.
  const ProgramRun listed = b.run({"devices"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("* pending   linux    desktop-b\n    id " + b.device_id()), std::string::npos)
      << listed.out;
  const ProgramRun early = b.run({"sync"});
  EXPECT_EQ(early.exit_code, 1);
  EXPECT_EQ(early.err, "tavelquorn_account: Confirm on this computer that the other computer shows the same words "
                       "first.\n");

  const ProgramRun approved = a.run({"approve", b.device_id()}, "yes\n");
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  EXPECT_NE(approved.out.find("    " + shown[1] + "\n"), std::string::npos) << "the same words on both screens";
  const ProgramRun confirmed = b.run({"confirm"});
  EXPECT_EQ(confirmed.exit_code, 0) << confirmed.err;
  EXPECT_TRUE(confirmed.out.ends_with("Approved. This computer holds vault key versions up to 2.\n")) << confirmed.out;
  EXPECT_EQ(b.open().state.device_state, "active");
  EXPECT_EQ(b.run({"status"}).out, "Account   ana@example.com (" + a.account_id() + ")\nServer    " + service_.base() +
                                       "\nDevice    " + b.device_id() + " (active)\nVault     key version 2\n");
  EXPECT_EQ(b.run({"sync"}).out, "Holding vault key versions up to 2.\n");
  EXPECT_EQ(b.run({"devices"}).out, "  active    linux    laptop-a\n    id " + a.device_id() +
                                        "\n* active    linux    desktop-b\n    id " + b.device_id() + "\n");
}

// Vault keys received are no membership by themselves: a computer the
// account does not hold as active is told so, and the run fails.
TEST_F(TwoComputersTest, SyncFailsWhileThisComputerIsNotActive) {
  ToolComputer a(service_, "laptop-a");
  ASSERT_EQ(first_sign_in(a, "ana@example.com", "yes\n").exit_code, 0);
  account::Account opened = a.open();
  opened.state.device_state = "pending";
  ASSERT_TRUE(account::save_account(opened).ok());
  const ProgramRun run = a.run({"sync"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "tavelquorn_account: This computer holds vault key versions up to 1 but isn't active on the "
                     "account (pending), so it doesn't sync. Approve it on one of your other computers, then run "
                     "`tavelquorn_account sync`.\n");
}

// A computer that removed itself leaves the key unrotated; the approval
// that follows rotates it first. The words both screens showed were made
// from the key before that rotation, and the approval takes them: the new
// computer starts from that key and receives the rotated one.
TEST_F(TwoComputersTest, AnApprovalThatRotatesFirstTakesTheWordsBothScreensShowed) {
  ToolComputer a(service_, "laptop-a");
  ASSERT_EQ(first_sign_in(a, "ana@example.com", "yes\n").exit_code, 0);
  ToolComputer d(service_, "old-d");
  ASSERT_NO_FATAL_FAILURE(pair(a, d));
  const ProgramRun left = d.run({"sign-out", "--remove-device"});
  ASSERT_EQ(left.exit_code, 0) << left.err;
  ASSERT_EQ(left.err, "");

  ToolComputer c(service_, "desktop-c");
  const ProgramRun joined = c.run({"sign-in", "ana@example.com"}, std::string(kCode) + "\nno\n");
  const std::vector<std::string> shown = tq::testing::pattern_search(joined.out, "\n    ([a-z]+(  [a-z]+){5})\n");
  ASSERT_FALSE(shown.empty()) << joined.out << joined.err;
  const ProgramRun approved = a.run({"approve", c.device_id()}, "yes\n");
  ASSERT_EQ(approved.exit_code, 0) << approved.out << approved.err;
  EXPECT_NE(approved.out.find("    " + shown[1] + "\n"), std::string::npos) << approved.out;
  EXPECT_EQ(a.open().state.vault_key_version, 2) << "the removal was followed by a rotation";
  const ProgramRun received = c.run({"confirm"});
  EXPECT_EQ(received.exit_code, 0) << received.err;
  EXPECT_TRUE(received.out.ends_with("Approved. This computer holds vault key versions up to 2.\n")) << received.out;
  EXPECT_EQ(c.open().state.device_state, "active");
}
// A key rotated between the new computer's words and its confirmation:
// `confirm` shows the new words, the ones the other computer lists, and
// confirms nothing until it is run again.
TEST_F(TwoComputersTest, AConfirmAfterARotationShowsTheNewWordsFirst) {
  ToolComputer a(service_, "laptop-a");
  ASSERT_EQ(first_sign_in(a, "ana@example.com", "yes\n").exit_code, 0);
  ToolComputer c(service_, "desktop-c");
  const ProgramRun joined = c.run({"sign-in", "ana@example.com"}, std::string(kCode) + "\nno\n");
  const std::vector<std::string> first = tq::testing::pattern_search(joined.out, "\n    ([a-z]+(  [a-z]+){5})\n");
  ASSERT_FALSE(first.empty()) << joined.out << joined.err;
  ASSERT_EQ(a.run({"rotate"}).out, "Rotated to vault key version 2.\n");

  const ProgramRun changed = c.run({"confirm"});
  EXPECT_EQ(changed.exit_code, 1);
  const std::vector<std::string> now = tq::testing::pattern_search(changed.out, "\n    ([a-z]+(  [a-z]+){5})\n");
  ASSERT_FALSE(now.empty()) << changed.out;
  EXPECT_NE(now[1], first[1]);
  EXPECT_EQ(changed.err, "tavelquorn_account: " + std::string(account_pages::kPairingWordsChanged) +
                             " Run `tavelquorn_account confirm` once they match.\n");
  EXPECT_FALSE(c.open().state.pairing_confirmed);
  const ProgramRun listed = a.run({"devices"});
  EXPECT_NE(listed.out.find("pairing words: " + tq::testing::pattern_replace(now[1], "  ", " ") + "\n"),
            std::string::npos) << listed.out;

  ASSERT_EQ(a.run({"approve", c.device_id()}, "yes\n").exit_code, 0);
  const ProgramRun received = c.run({"confirm"});
  EXPECT_EQ(received.exit_code, 0) << received.err;
  EXPECT_EQ(c.open().state.device_state, "active");
}

// A computer that has not synced since another rotated the key: it still
// checks the roster past that rotation, lists the new computer with the
// words that computer shows, and approves it with them.
TEST_F(TwoComputersTest, AComputerBehindARotationElsewhereListsAndApprovesWithTheNewComputersWords) {
  ToolComputer a(service_, "laptop-a");
  ASSERT_EQ(first_sign_in(a, "ana@example.com", "yes\n").exit_code, 0);
  ToolComputer b(service_, "desktop-b");
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  ASSERT_EQ(a.run({"rotate"}).out, "Rotated to vault key version 2.\n");
  ASSERT_EQ(b.open().state.vault_key_version, 1);

  ToolComputer c(service_, "tower-c");
  const ProgramRun joined = c.run({"sign-in", "ana@example.com"}, std::string(kCode) + "\nno\n");
  const std::vector<std::string> shown = tq::testing::pattern_search(joined.out, "\n    ([a-z]+(  [a-z]+){5})\n");
  ASSERT_FALSE(shown.empty()) << joined.out << joined.err;
  const ProgramRun listed = b.run({"devices"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("pairing words: " + tq::testing::pattern_replace(shown[1], "  ", " ") + "\n"),
            std::string::npos)
      << listed.out << listed.err;
  const ProgramRun approved = b.run({"approve", c.device_id()}, "yes\n");
  ASSERT_EQ(approved.exit_code, 0) << approved.out << approved.err;
  EXPECT_NE(approved.out.find("    " + shown[1] + "\n"), std::string::npos) << approved.out;
  const ProgramRun received = c.run({"confirm"});
  EXPECT_EQ(received.exit_code, 0) << received.err;
  EXPECT_TRUE(received.out.ends_with("Approved. This computer holds vault key versions up to 2.\n")) << received.out;
}
}  // namespace
}  // namespace tq::account_tool::test
