// The account flows in this process against the loopback account service:
// the refusals of an approval in their order, removals that wait for sync,
// the readings of a typed recovery phrase, sign-in edge cases, an
// interrupted vault creation and the last computer's reset.
#include <gtest/gtest.h>

#include "account/vault_keys.h"
#include "account/vault_receive.h"
#include "account_pages/devices.h"
#include "account_pages/page_text.h"
#include "account_pages/relay_clients.h"
#include "account_pages/sign_in.h"
#include "account_pages/vault_recovery.h"
#include "account_pages/vault_setup.h"
#include "account_service.h"
#include "base/time.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "crypto/base64url.h"
#include "state/relay_grants.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::account_pages {
namespace {

namespace fs = std::filesystem;
using account::Account;
using account::test::AccountService;
using Json = nlohmann::ordered_json;

// The sign-in code the loopback service is told to use and sign_in() types back.
constexpr const char* kCode = "111222";

class AccountFlowsTest : public ::testing::Test {
 protected:
  // Sets the code before a test body runs, so that sign_in() works without further setup. Tests
  // that set other switches and still sign in with the code name it again beside them.
  void SetUp() override { service_.switches({{"code", kCode}}); }

  // Opens the account kept in `dir` against the loopback service. Opening a directory again reads
  // what an earlier Account stored there, which shows what reached the disk and not just memory.
  Account open(const tq::testing::TempDir& dir) const {
    return std::move(Account::open(dir.path(), service_.base()).value());
  }
  // Runs both halves of an e-mail sign-in: the start's id goes into the proof together with the
  // fixed code. Failures are recorded with EXPECT, since gtest's ASSERT macros can't be used in a
  // function that returns a value; a failed completion yields a default SignInOutcome.
  SignInOutcome sign_in(Account& account, const std::string& email) const {
    auto start = start_email_sign_in(account, email);
    EXPECT_TRUE(start.ok()) << start.error().display();
    SignInProof proof;
    proof.start_id = *start;
    proof.code = kCode;
    auto done = complete_sign_in(account, proof);
    EXPECT_TRUE(done.ok()) << done.error().display();
    return done.ok() ? *done : SignInOutcome{};
  }
  // Signs in the first computer and creates the vault.
  Account first_computer() {
    Account a = open(a_dir_);
    EXPECT_EQ(sign_in(a, "ana@example.com").kind, SignInOutcome::Kind::kFirstDevice);
    EXPECT_TRUE(create_vault(a).ok());
    return a;
  }
  // Copies the pairing words into the vector approve_device() takes, so that tests can shorten,
  // extend or reorder them.
  std::vector<std::string> words_of(const account::PairingWords& w) const { return {w.begin(), w.end()}; }
  // Counts the logged requests whose path begins with `path_start`, adding each comparison as 0 or
  // 1. Tests expect 0 to show that a refusal was decided before the service was asked.
  int requests_to(const std::string& path_start) const {
    int n = 0;
    for (const Json& r : service_.requests()) n += r["path"].get<std::string>().starts_with(path_start);
    return n;
  }

  AccountService service_;
  tq::testing::TempDir a_dir_{"tq-flows-a"};
  tq::testing::TempDir b_dir_{"tq-flows-b"};
  // Pins this computer's name, so that a test can give another device the very same one.
  tq::testing::ScopedEnv name_{"COMPUTERNAME", "flows-computer"};
};

// Tries wrong words, then a wrong key, then the right pair, on one pending device. As the device
// has to stay pending until the last step, a refusal that changed anything would show in the
// approval that follows.
TEST_F(AccountFlowsTest, ApprovalRefusalsComeInOrderAndBeforeAnyChange) {
  Account a = first_computer();
  Account b = open(b_dir_);
  const SignInOutcome pending = sign_in(b, "ana@example.com");
  ASSERT_EQ(pending.kind, SignInOutcome::Kind::kPairing);
  const std::string b_id = *b.state.device_id;
  std::vector<std::string> words = words_of(pending.words);

  // One word short, one word too many, and the right words with the second and third exchanged:
  // count and order matter as much as the words, and the three share one message.
  std::vector<std::string> five(words.begin(), words.begin() + 5);
  std::vector<std::string> seven = words;
  seven.push_back(words[0]);
  std::vector<std::string> swapped = words;
  std::swap(swapped[1], swapped[2]);
  const std::string mismatch = "The pairing words don't match. Don't approve: check the words on the new device.";
  for (const auto& wrong : {five, seven, swapped}) {
    auto refused = approve_device(a, b_id, wrong);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), mismatch);
  }
  // A device whose key does not hash to its id is refused before the
  // words are even compared.
  const std::string a_sign_pub = crypto::encode_base64url(account::require_device_keys(a).value().sign_public());
  // Puts the first computer's key on the second one's record, so the key can't hash to `b_id`. The
  // words passed next are the right ones, so the refusal can only come from the key.
  service_.control("device-info", {{"device_id", b_id}, {"info", {{"sign_pub", a_sign_pub}}}});
  EXPECT_EQ(approve_device(a, b_id, words).error().display(), "The device's id does not match its key.");
  // Puts the device's own key back; the approval below needs it.
  service_.control("device-info", {{"device_id", b_id}, {"info", {{"sign_pub", crypto::encode_base64url(
      account::require_device_keys(b).value().sign_public())}}}});
  // Three wrong word lists and one wrong key so far, and not one of them sent an approval.
  EXPECT_EQ(requests_to("/v1/devices/" + b_id + "/approve"), 0);

  // Capitals and blanks around the right words in order are accepted.
  std::vector<std::string> typed;
  for (const std::string& w : words) typed.push_back("\t" + w + "  ");
  // Starts one past the tab put in front, so the capitals overwrite the word in place and leave
  // the blanks around it alone.
  std::transform(words[0].begin(), words[0].end(), typed[0].begin() + 1, ::toupper);
  auto approved = approve_device(a, b_id, typed);
  ASSERT_TRUE(approved.ok()) << approved.error().display();
  ASSERT_TRUE(confirm_pairing(b).ok());
  EXPECT_EQ(account::receive_vault_keys(b).value(), 1);
  // The same right words a second time: the device is active by now, so its state is what refuses
  // them.
  EXPECT_EQ(approve_device(a, b_id, words).error().display(), "That device is not waiting for approval.");
}

// Walks the new computer through its steps one at a time: without its own confirmation, then
// confirmed but not approved, then both. Each early attempt has to name the step still open.
TEST_F(AccountFlowsTest, ANewComputerWaitsForItsApprovedKeyBeforeTheRosterIsChecked) {
  Account a = first_computer();
  Account b = open(b_dir_);
  const SignInOutcome pending = sign_in(b, "ana@example.com");
  ASSERT_EQ(pending.kind, SignInOutcome::Kind::kPairing);
  EXPECT_EQ(account::receive_vault_keys(b).error().display(),
            "Confirm on this computer that the other computer shows the same words first.");
  ASSERT_TRUE(confirm_pairing(b).ok());
  EXPECT_EQ(account::receive_vault_keys(b).error().display(), "The approved vault key hasn't arrived yet.");
  // A failed receive leaves the device pending, so it can simply be tried again.
  EXPECT_EQ(b.state.device_state, "pending");
  // The approval comes after the confirmation here, while the test above has them the other way
  // round; the key must arrive in either order.
  ASSERT_TRUE(approve_device(a, *b.state.device_id, words_of(pending.words)).ok());
  EXPECT_EQ(account::receive_vault_keys(b).value(), 1);
  EXPECT_EQ(b.state.device_state, "active");
}

TEST_F(AccountFlowsTest, ARejectedKeyIsNeverApprovedAgain) {
  Account a = first_computer();
  Account b = open(b_dir_);
  const SignInOutcome pending = sign_in(b, "ana@example.com");
  const std::string b_id = *b.state.device_id;
  ASSERT_TRUE(reject_device(a, b_id).ok());
  // The rejection is remembered as the device's signing key in this computer's own state, so it
  // doesn't depend on what the service says later.
  EXPECT_EQ(a.state.removed_sign_pubs.size(), 1u);
  // The service offers it again as pending: this computer remembers.
  service_.control("device-info", {{"device_id", b_id}, {"info", json_literal(R"json({"state":"pending"})json")}});
  // The words are the right ones and the service calls the device pending, which leaves the
  // remembered key as the reason for the refusal.
  EXPECT_EQ(approve_device(a, b_id, words_of(pending.words)).error().display(),
            "That device was removed before (or is already on the roster); it can't be approved again. Its owner must "
            "sign in fresh.");
}

// Drives remove_device_after_sync() with callbacks that only count, so the waits between rounds
// take no real time. Three cases run on one account: a daemon that doesn't answer, a catch-up that
// succeeds, and one that gives up.
TEST_F(AccountFlowsTest, RemovalCatchesUpOnSyncWhenTheServiceAsks) {
  Account a = first_computer();
  Account b = open(b_dir_);
  const SignInOutcome pending = sign_in(b, "ana@example.com");
  ASSERT_TRUE(approve_device(a, *b.state.device_id, words_of(pending.words)).ok());

  int synced = 0, announced = 0;
  std::vector<std::chrono::seconds> waits;
  CatchUp catch_up;
  catch_up.sync_now = [&]() -> Result<Json, std::string> { ++synced; return Json::object(); };
  catch_up.wait = [&](std::chrono::seconds s) { waits.push_back(s); };
  catch_up.before_first_round = [&] { ++announced; };

  // The daemon not answering ends the catch-up at once.
  service_.switches({{"code", kCode}, {"sync_first", 1}});
  // Copies the callbacks and replaces only sync_now. The copy's before_first_round still counts
  // into the same `announced`, while its failing sync leaves `synced` at 0.
  CatchUp silent = catch_up;
  silent.sync_now = []() -> Result<Json, std::string> { return make_err(std::string("nobody home")); };
  EXPECT_EQ(remove_device_after_sync(a, *b.state.device_id, silent).error(),
            "This computer is behind on sync and the TavelQuorn daemon isn't answering (nobody home). Start "
            "TavelQuorn, let it sync, then remove the device again.");

  service_.switches({{"code", kCode}, {"sync_first", 2}});
  auto removed = remove_device_after_sync(a, *b.state.device_id, catch_up);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_TRUE(*removed);  // on the roster, so the key was rotated
  EXPECT_EQ(synced, 1);
  // One announcement from the silent daemon's attempt and one from this removal, though `synced`
  // and `waits` saw a single round.
  EXPECT_EQ(announced, 2);
  EXPECT_EQ(waits, std::vector<std::chrono::seconds>(1, kCatchUpWait));
  // The vault began at key version 1; removing a device on the roster rotates the key once, to 2.
  EXPECT_EQ(a.state.vault_key_version, 2);
  EXPECT_EQ(a.state.removed_sign_pubs.size(), 1u);

  // Twelve refusals: the catch-up gives up with its own sentence.
  tq::testing::TempDir c_dir{"tq-flows-c"};
  Account third = open(c_dir);
  const SignInOutcome third_pending = sign_in(third, "ana@example.com");
  ASSERT_TRUE(approve_device(a, *third.state.device_id, words_of(third_pending.words)).ok());
  // More refusals than the catch-up has rounds, so it can't succeed.
  service_.switches({{"code", kCode}, {"sync_first", 1000}});
  // The callbacks hold these by reference, so they must be emptied for the counts below to cover
  // this attempt alone.
  synced = 0;
  waits.clear();
  EXPECT_EQ(remove_device_after_sync(a, *third.state.device_id, catch_up).error(),
            "This computer couldn't catch up on sync, so the removal can't name a recent enough position. Check "
            "`tavelquorn_account sync-now`, or remove the device from another computer.");
  EXPECT_EQ(synced, kCatchUpRounds);
  // The last round waits as well: there are as many waits as syncs.
  EXPECT_EQ(waits.size(), static_cast<size_t>(kCatchUpRounds));
}

// Checks normalize_phrase() and phrase_word_count() against one table. Numbers reorder the words
// only when they are exactly 1 to 24, once each; otherwise the typed order stands.
TEST_F(AccountFlowsTest, TypedPhrasesAreReadOneWay) {
  const std::vector<std::string> words = {"abandon", "ability", "able",   "about",   "above",   "absent",
                                          "absorb",  "abstract", "absurd", "abuse",   "access",  "accident",
                                          "account", "accuse",  "achieve", "acid",    "acoustic", "acquire",
                                          "across",  "act",     "action",  "actor",   "actress", "actual"};
  // The words with single blanks between them, which is the form normalize_phrase() is expected to
  // give.
  std::string plain;
  for (const std::string& w : words) plain += (plain.empty() ? "" : " ") + w;
  std::string numbered_reversed;
  // Gives "24. actual", "23. actress" and so on down to "1. abandon". The test comes before the
  // decrement, so the unsigned index runs from 23 to 0 and the loop ends without using a wrapped
  // value.
  for (size_t i = words.size(); i-- > 0;) numbered_reversed += std::to_string(i + 1) + ". " + words[i] + "\n";
  struct Case {
    std::string typed;
    std::string normalized;
  };
  // Pairs of typed text and expected words. A "#" drops its line only when it comes first after
  // blanks; in the middle of a line it separates words like other punctuation. Both bytes of an
  // accented letter separate too, which is why one accented word can fall into "d" and "j".
  const std::vector<Case> cases = {
      {plain, plain},
      {"  ABANDON\tAbility\n\nable ", "abandon ability able"},
      // Numbered 1 to 24 once each: put in number order.
      {numbered_reversed, plain},
      // Numbers glued to words, punctuation around them.
      {"1)abandon 2.ability (3) able", "abandon ability able"},
      // Not 24 numbered words: the typed order stays.
      {"2. ability 1. abandon", "ability abandon"},
      // Any other character only separates.
      {"caf\xc3\xa9 d\xc3\xa9j\xc3\xa0", "caf d j"},
      {"", ""},
      // Lines whose first non-blank character is "#" are no words.
      {"# 1. zoo zone\n  \t# zero\n" + plain + "\n#", plain},
      {"abandon # ability", "abandon ability"},
      // The saved file is read back as the words it was written from.
      {recovery_phrase_file_text(words), plain},
      // A number past 32 bits is no position; zeros in front are no harm.
      {"4294967296. ability 00001. abandon", "ability abandon"},
  };
  // The normalized phrase comes back as SecretBytes; this copies it into a string that can be
  // compared and printed.
  const auto text_of = [](const crypto::SecretBytes& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  std::string repeated_numbers;
  // The fourth word is numbered 1 instead of 4, giving "1. abandon 2. ability 3. able 1. about 5.
  // above": still 24 numbered words, but 1 comes twice and 4 is missing.
  for (size_t i = 0; i < words.size(); ++i) repeated_numbers += std::to_string(i == 3 ? 1 : i + 1) + ". " + words[i] + " ";
  std::string reversed_23;
  // Leaves out the 24th word, so the text starts with "23. actress", "22. actor", "21. action".
  // With one word missing the numbers must not reorder it.
  for (size_t i = 23; i-- > 0;) reversed_23 += std::to_string(i + 1) + ". " + words[i] + "\n";
  EXPECT_EQ(text_of(normalize_phrase(repeated_numbers)), plain) << "a number used twice keeps the typed order";
  EXPECT_EQ(phrase_word_count(reversed_23), 23u);
  EXPECT_TRUE(text_of(normalize_phrase(reversed_23)).starts_with("actress actor action")) << "23 words keep their order";
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(normalize_phrase(c.typed)), c.normalized) << c.typed;
    // Words are one more than the blanks between them: "abandon ability able" has 2 blanks and
    // counts 3. Empty text is set apart, as the same sum would give 1.
    EXPECT_EQ(phrase_word_count(c.typed), c.normalized.empty() ? 0u : static_cast<size_t>(std::count(
        c.normalized.begin(), c.normalized.end(), ' ') + 1)) << c.typed;
  }
}

TEST_F(AccountFlowsTest, SignInEdgeCases) {
  Account a = open(a_dir_);
  // Trimmed and lower-cased before it is sent or kept.
  ASSERT_TRUE(start_email_sign_in(a, "  Ana@Example.COM\t").ok());
  EXPECT_EQ(a.state.email, "ana@example.com");
  // Compares the whole body, so an extra field would fail here as well as an untrimmed address.
  EXPECT_EQ(service_.requests().back()["body"], R"({"email":"ana@example.com"})");
  // A completion without a started e-mail, and with a device state nobody
  // expects.
  tq::testing::TempDir fresh_dir{"tq-flows-fresh"};
  Account fresh = open(fresh_dir);
  EXPECT_EQ(complete_sign_in(fresh, {}).error().display(), "Start sign-in with an email first.");
  service_.switches({{"code", kCode}, {"device_state", "revoked"}});
  auto start = start_email_sign_in(a, "ana@example.com");
  SignInProof proof;
  proof.start_id = *start;
  // The blanks around the code must not matter: the error expected next is about the device's
  // state, so the code itself was accepted.
  proof.code = std::string(" ") + kCode + " ";
  EXPECT_EQ(complete_sign_in(a, proof).error().display(),
            "Unexpected device state Some(\"revoked\") after sign-in.");
  service_.switches({{"code", kCode}});
  // The pasted link's token on its own completes the sign-in.
  service_.switches({{"code", kCode}, {"token", "tqs_linktoken"}});
  ASSERT_TRUE(start_email_sign_in(a, "ana@example.com").ok());
  SignInProof link;
  // Only the token is set; neither a start id nor a code goes with it.
  link.token = "tqs_linktoken";
  auto linked = complete_sign_in(a, link);
  ASSERT_TRUE(linked.ok()) << linked.error().display();

  // Signed in: another address is refused and nothing is sent.
  const size_t before = service_.requests().size();
  EXPECT_EQ(start_email_sign_in(a, "bo@example.com").error().display(),
            "This computer is signed in as ana@example.com. Sign out first to use another account.");
  EXPECT_EQ(start_social_sign_in(a, "google", "Bo@example.com").error().display(),
            "This computer is signed in as ana@example.com. Sign out first to use another account.");
  EXPECT_EQ(service_.requests().size(), before);

  // A browser sign-in without an address sends none and, signed out,
  // forgets the stored one; an answer without a page stores nothing.
  Account signed_out = open(b_dir_);
  // Leaves an address stored without completing the sign-in, so the browser sign-in has something
  // to forget.
  ASSERT_TRUE(start_email_sign_in(signed_out, "cy@example.com").ok());
  auto social = start_social_sign_in(signed_out, "google", "");
  ASSERT_TRUE(social.ok());
  EXPECT_EQ(Json::parse(service_.requests().back()["body"].get<std::string>()).contains("email"), false);
  EXPECT_EQ(social->poll_secret.size(), 43u);
  EXPECT_FALSE(signed_out.state.email.has_value());
  service_.switches(json_literal(R"json({"social_no_url":true})json"));
  // The address given here must not be kept, as the start failed.
  EXPECT_EQ(start_social_sign_in(signed_out, "google", "dee@example.com").error().display(),
            "The server sent no sign-in page to open.");
  // Opens the directory afresh, so this checks the stored state and not the Account in memory.
  EXPECT_FALSE(open(b_dir_).state.email.has_value());
}

// Tells a refused creation from an unconfirmed one. After a 409 the new keys are dropped; after a
// 503 the vault may exist on the service, so dropping them could lose the only copy of its key.
TEST_F(AccountFlowsTest, AnInterruptedVaultCreationResumesWithTheSameKeys) {
  Account a = open(a_dir_);
  ASSERT_EQ(sign_in(a, "ana@example.com").kind, SignInOutcome::Kind::kFirstDevice);
  const std::string pending_entry = account::account_entry_name(a, "pending-recovery");
  const std::string keys_entry = account::account_entry_name(a, "vault-keys");

  // Refused outright: the made keys go again.
  service_.switches({{"code", kCode}, {"refuse_create", 409}});
  EXPECT_EQ(create_vault(a).error().display(), "the vault could not be created (refused)");
  // Both entries must go: the recovery phrase waiting to be shown and the vault keys.
  EXPECT_FALSE(a.keystore->get(pending_entry).value().has_value());
  EXPECT_FALSE(a.keystore->get(keys_entry).value().has_value());

  // Not confirmed: the keys stay, and the next attempt sends the same ones.
  service_.switches({{"code", kCode}, {"refuse_create", 503}});
  EXPECT_EQ(create_vault(a).error().display(),
            "Couldn't confirm the vault was created (the vault could not be created (refused)). Nothing is lost: try "
            "again.");
  const auto first_keys = account::load_vault_keys(a).value();
  ASSERT_EQ(first_keys.size(), 1u);
  // Taken before the retry, so that it identifies the key made by the unconfirmed attempt.
  const std::string fingerprint = crypto::encode_base64url(account::vault_key_fingerprint(first_keys.at(1)));
  // Without refuse_create among the switches the retry goes through.
  service_.switches({{"code", kCode}});
  auto words = create_vault(a);
  ASSERT_TRUE(words.ok()) << words.error().display();
  EXPECT_EQ(service_.read("state")["current"][a.state.account_id.value()], 1);
  auto b = open(b_dir_);
  sign_in(b, "ana@example.com");
  // The second computer learns the fingerprint when it signs in. Its match with the earlier one
  // shows that the retry used the kept key and made no new one.
  EXPECT_EQ(b.state.pending_fingerprint, fingerprint);

  // The phrase stays shown until it is cleared, and only while a vault is held.
  EXPECT_EQ(pending_recovery_words(a).value(), std::optional(*words));
  ASSERT_TRUE(clear_pending_recovery(a).ok());
  EXPECT_EQ(pending_recovery_words(a).value(), std::nullopt);
}

// Moves the other computer's last-seen time across the limit: 71 hours ago still blocks the reset,
// 73 hours ago no longer does. The steps in between check that neither a missing key nor a shared
// name opens another way to a reset.
TEST_F(AccountFlowsTest, TheLastComputerResetsTheVaultOnlyWhenNoOtherWasSeenLately) {
  Account a = first_computer();
  Account b = open(b_dir_);
  // Declared outside the block, since the pairing words are needed after the other computer's name
  // is gone from the environment.
  std::optional<SignInOutcome> pending;
  {
    tq::testing::ScopedEnv other_name{"COMPUTERNAME", "desktop-b"};
    pending = sign_in(b, "ana@example.com");
  }
  ASSERT_TRUE(approve_device(a, *b.state.device_id, words_of(pending->words)).ok());
  // Removes the vault keys from the second computer's keystore and returns its account, so that it
  // can stand directly as the argument of the reset.
  const auto b_without_keys = [&]() -> Account& {
    EXPECT_TRUE(b.keystore->remove(account::account_entry_name(b, "vault-keys")).ok());
    return b;
  };
  const uint64_t now = base::now_unix_ms();
  // Sets the other computer's last-seen time relative to the one `now` above; 71 hours is
  // 255,600,000 ms earlier.
  const auto seen_hours_ago = [&](int hours) {
    service_.control("device-info", {{"device_id", *b.state.device_id},
                                     {"info", {{"last_seen_at", base::format_rfc3339_ms(now - hours * 3'600'000ull)}}}});
  };
  // A computer that holds no vault key cannot vouch for a reset, whatever
  // text it sends.
  EXPECT_EQ(reset_account_vault(b_without_keys(), kNewVaultConfirmation).error().display(),
            "the reset needs a proof by the vault's current key (not_confirmed)");
  seen_hours_ago(71);
  EXPECT_FALSE(reset_vault_if_last_computer(a));
  // Version 1 is still current on the service, so the refused reset left the vault as it was.
  EXPECT_EQ(service_.read("state")["current"][*a.state.account_id], 1);
  // Computers often share a name: a device named like this computer on its
  // platform is another computer all the same.
  service_.control("device-info", {{"device_id", *b.state.device_id}, {"info", json_literal(R"json({"name":"flows-computer"})json")}});
  EXPECT_EQ(other_active_devices(a).value().size(), 1u);
  EXPECT_FALSE(reset_vault_if_last_computer(a));
  // Gives the other computer its own name back, so that only its last-seen time differs in the
  // reset that follows.
  service_.control("device-info", {{"device_id", *b.state.device_id}, {"info", json_literal(R"json({"name":"desktop-b"})json")}});
  EXPECT_EQ(other_active_devices(a).value().size(), 1u);
  seen_hours_ago(73);
  EXPECT_TRUE(reset_vault_if_last_computer(a));
  // The reset takes the version to 0 here and on the service. This computer stays an active device
  // but holds no vault key.
  EXPECT_EQ(service_.read("state")["current"][*a.state.account_id], 0);
  EXPECT_EQ(a.state.vault_key_version, 0);
  EXPECT_EQ(a.state.device_state, "active");
  EXPECT_FALSE(holds_vault_key(a));
}

// Takes the second computer off the service's list after its approval, so that only the roster
// still names it. A shortened list must not make this computer look like the last one.
TEST_F(AccountFlowsTest, AComputerOnTheRosterCountsEvenWhenTheServiceLeavesItOut) {
  Account a = first_computer();
  Account b = open(b_dir_);
  const SignInOutcome pending = sign_in(b, "ana@example.com");
  ASSERT_TRUE(approve_device(a, *b.state.device_id, words_of(pending.words)).ok());
  service_.control("forget-device", {{"device_id", *b.state.device_id}});
  const auto others = other_active_devices(a);
  ASSERT_TRUE(others.ok()) << others.error().display();
  ASSERT_EQ(others->size(), 1u);
  EXPECT_EQ((*others)[0].id, *b.state.device_id);
  EXPECT_FALSE(reset_vault_if_last_computer(a));
  EXPECT_EQ(service_.read("state")["current"][*a.state.account_id], 1);
}

// Asks sign_out() to remove this computer while the service refuses the removal. The sign-out
// still succeeds, and the failure comes back as a warning inside an ok result.
TEST_F(AccountFlowsTest, SignOutRemovingThisComputerWarnsWhenTheRemovalFails) {
  Account a = first_computer();
  service_.switches({{"code", kCode}, {"sync_first", 1}});
  auto warning = sign_out(a, true, false);
  ASSERT_TRUE(warning.ok()) << warning.error().display();
  EXPECT_EQ(*warning, "Signed out here, but this computer couldn't remove itself from the account (sync this computer "
                      "first (sync_first)). It still shows as a device: remove it from another computer's Account "
                      "window or from the account page.");
  // The account and the device keys are gone despite the failed removal; the address is kept.
  EXPECT_FALSE(a.state.account_id.has_value());
  EXPECT_EQ(a.state.email, "ana@example.com");
  EXPECT_FALSE(account::DeviceKeys::load(*a.keystore).value().has_value());
}

TEST_F(AccountFlowsTest, RejoiningWaitsWhileAnotherComputerIsActive) {
  Account a = first_computer();
  EXPECT_EQ(rejoin_vault(a).error().display(), "Another computer is active and must approve this one.");
  // The refusal comes before the rejoin request, so none reaches the service.
  EXPECT_EQ(requests_to("/v1/keys/rejoin"), 0);
}

TEST_F(AccountFlowsTest, SigningInAgainWithTheKeptDeviceIsSignedAndActive) {
  Account a = first_computer();
  const std::string device = *a.state.device_id;
  ASSERT_TRUE(sign_out_keeping_device(a).ok());
  EXPECT_FALSE(a.state.account_id.has_value());
  EXPECT_EQ(a.state.device_id, device);
  // Neither a first device nor a pairing: the kept device id lets the service recognise the
  // computer, so no new approval is needed.
  EXPECT_EQ(sign_in(a, "ana@example.com").kind, SignInOutcome::Kind::kActive);
  Json completion;
  for (const Json& r : service_.requests()) {
    // Later matches overwrite earlier ones, which leaves the second sign-in's completion;
    // first_computer() made the first.
    if (r["path"] == "/v1/auth/complete") completion = r;
  }
  bool signed_request = false;
  // Headers are logged as name and value pairs. Finding the kept id under X-TQ-Device shows that
  // the completion was sent in the device's name.
  for (const Json& h : completion["headers"]) signed_request |= h[0] == "X-TQ-Device" && h[1] == device;
  EXPECT_TRUE(signed_request);

  // The full sign-out forgets the device and, asked to, the vault secrets.
  ASSERT_TRUE(sign_out(a, false, true).value() == std::nullopt);
  EXPECT_FALSE(account::DeviceKeys::load(*a.keystore).value().has_value());
  EXPECT_FALSE(a.state.device_id.has_value());
  EXPECT_FALSE(a.keystore->get(account::account_entry_name(a, "vault-keys")).value().has_value());
  EXPECT_EQ(requests_to("/v1/devices/"), 0);  // no removal was asked for
}

TEST_F(AccountFlowsTest, StoppingRelaySharingCountsWhatTheServiceRevoked) {
  Account a = first_computer();
  for (const char* id : {"0123456789ABCDEFGHJKMNPQRS", "0123456789ABCDEFGHJKMNPQRT"}) {
    // Registers two clients for the account, with ids that differ only in their last character.
    service_.control("relay-clients", {{"account", *a.state.account_id}, {"client", {{"id", id}}}});
  }
  // A client allowed to save before sharing stopped can't any more.
  tq::testing::TempDir store("tq-flows-store");
  // Only the first client may write to the store, so its local grant can be seen to go while the
  // count below still covers both.
  ASSERT_TRUE(state::allow_relay_grant_writing(store.path(), "0123456789ABCDEFGHJKMNPQRS", {}).ok());
  EXPECT_EQ(stop_relay_sharing(a, store.path()).value(), 2);
  EXPECT_FALSE(state::relay_grant_write_partitions(store.path(), "0123456789ABCDEFGHJKMNPQRS"));
  EXPECT_EQ(list_relay_clients(a).value(), (Json{{"clients", Json::array()}}));
  // The first client's id without its last character, 25 characters instead of 26, is refused as
  // no id.
  EXPECT_EQ(approve_relay_client(a, store.path(), "0123456789ABCDEFGHJKMNPQR", false, {}).error().display(),
            "That isn't a connected client's id.");
}

}  // namespace
}  // namespace tq::account_pages
