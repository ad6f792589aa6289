// The account's roster log and vault keys through the loopback service,
// between two computers (two account folders) of one account: the roster
// fetched and refused when the service shortens or rewrites it, a pairing
// computer's first key, rotation and its receipt, and the versions a
// receiver refuses.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "account/roster_fetch.h"
#include "account/vault_keys.h"
#include "account/vault_receive.h"
#include "account/vault_rotate.h"
#include "account_service.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::account::test {
namespace {

// Two computers A and B of one account; A made the vault, B was added by A.
class TwoComputers : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // service to talk to.
    ASSERT_FALSE(service.base().empty());
    // The genesis is entry 1 and the addition of B is entry 2, which is why an untouched log has
    // its head at 2 in the tests below. Entries pushed later are numbered on from 3.
    log.push(log.genesis(a.device));
    log.push(log.add(a.device, b.device, 1));
    service.register_device(kAccount, a.device);
    service.register_device(kAccount, b.device);
    // The service gets the public key derived from the vault key, not the vault key itself.
    service.set_account(kAccount, vault_auth_pub(log.vault_key(1)));
    service.seed_roster(log);
    Account first = a.enrol(service, kAccount);
    VaultKeyMap keys;
    keys[1] = log.vault_key(1);
    ASSERT_TRUE(save_vault_keys(first, keys).ok());
    ASSERT_TRUE(save_recovery_pub(first, recovery_pub).ok());
    // The current version lives in the account state, apart from the key map in the key store.
    // Both have to be saved, because the tests reopen A from its folder and must find the two in
    // agreement.
    first.state.vault_key_version = 1;
    ASSERT_TRUE(save_account(first).ok());
  }

  // B pairs: the service holds A's wrap of v1 to B and B confirmed the words.
  Account pair_b(bool confirmed = true) {
    wrap_to_b(1, a.device);
    return enrol_b_pairing(1, confirmed);
  }
  // The service's record of version `version` wrapped by `from` to B.
  void wrap_to_b(int32_t version, const TestDevice& from) {
    // A version above 1 is wrapped together with its predecessor, from which a receiver that holds
    // the older key can check the newer one. Version 1 has none, hence the null.
    const crypto::Secret32* previous = version > 1 ? &log.vault_key(version - 1) : nullptr;
    service.control("wrapped", {{"account", kAccount},
                                {"device_id", b.device.id()},
                                {"record", wrapped_record(kAccount, VaultKey{log.vault_key(version), version},
                                                          recovery_pub, from, b.device, previous)}});
  }
  // B enrolled and waiting for the key of `version`, the words confirmed or not.
  Account enrol_b_pairing(int32_t version, bool confirmed) {
    Account second = b.enrol(service, kAccount, "pending");
    // The fingerprint stands for the key whose words the two computers compared. The receipt
    // accepts a pairing key only if it matches this text, so a test chooses the approved version
    // through the argument.
    second.state.pending_fingerprint = crypto::encode_base64url(vault_key_fingerprint(log.vault_key(version)));
    second.state.pairing_confirmed = confirmed;
    EXPECT_TRUE(save_account(second).ok());
    return second;
  }

  // Reads the versions from the key store, not from the account state, in ascending order. A
  // failed read gives an empty list but also records a test failure, so it can't pass for a
  // computer without keys.
  std::vector<int32_t> held_versions(Account& account) {
    std::vector<int32_t> out;
    auto keys = load_vault_keys(account);
    EXPECT_TRUE(keys.ok());
    if (keys.ok()) {
      for (const auto& [v, k] : *keys) out.push_back(v);
    }
    return out;
  }

  AccountService service;
  RosterLog log{kAccount};
  Computer a, b;
  // Only the public half is kept; the secret is a temporary that is gone afterwards. The tests can
  // compare this key and wrap to it, but not open a recovery wrap.
  PublicKey32 recovery_pub = crypto::x25519_public(crypto::random_secret32());
};

TEST_F(TwoComputers, RosterIsVerifiedAndItsHeadRecorded) {
  Account account = a.open();
  auto roster = refresh_roster(account);
  ASSERT_TRUE(roster.ok()) << roster.error().display();
  EXPECT_EQ(roster->head_seq, 2u);
  EXPECT_TRUE(roster->is_active_device(b.device.id()));
  // The account is opened again from its folder, which shows that the refresh saved the head and
  // did not just set it in memory.
  EXPECT_EQ(a.open().state.roster_head_seq, 2);
}

TEST_F(TwoComputers, RosterTheServiceChangedIsRefused) {
  {
    // An honest refresh comes first so that head 2 is on record. Without it, the shortened log
    // below would be a valid log of one entry with nothing to contradict it.
    Account account = a.open();
    ASSERT_TRUE(refresh_roster(account).ok());
  }
  struct Case {
    const char* name;
    Json switches;
    std::string message;
  };
  const Case cases[] = {
      {"shortened", json_literal(R"json({"roster_shorten":1})json"),
       "the roster log no longer contains the entry 2 this computer saw before. The server is showing a different "
       "history: not trusting it."},
      {"a payload rewritten", json_literal(R"json({"roster_rewrite":2})json"),
       "roster log entry 2 is invalid: add is not signed by the current vault key"},
      {"the first entry replaced", json_literal(R"json({"roster_replace_first":true})json"),
       "roster log entry 1 is invalid: genesis is not signed by vault key version 1"},
  };
  for (const Case& c : cases) {
    service.switches(c.switches);
    Account account = a.open();
    auto roster = refresh_roster(account);
    ASSERT_FALSE(roster.ok()) << c.name;
    EXPECT_EQ(roster.error().display(), c.message) << c.name;
    // A refused log must not move the recorded head. Were it lowered to 1, the same shortened log
    // would be accepted on the next try.
    EXPECT_EQ(a.open().state.roster_head_seq, 2) << c.name;
  }
}

TEST_F(TwoComputers, SelfRemovalThenRejoinThroughTheService) {
  // Each device signs its own removal, so after these two entries no device is active and the
  // rejoin of C is what brings one back. This is also why the roster must not report a removal by
  // another device.
  log.push(log.remove(b.device, b.device, 1));
  log.push(log.remove(a.device, a.device, 1));
  Computer c;
  log.push(log.rejoin(c.device, 1));
  // The list counts from 0 and the log from 1: indexes 2, 3 and 4 are entries 3, 4 and 5. The
  // first two entries reached the service in SetUp.
  service.append_roster(kAccount, log.entries()[2]);
  service.append_roster(kAccount, log.entries()[3]);
  service.append_roster(kAccount, log.entries()[4]);
  Account account = a.open();
  auto roster = account_roster(account);
  ASSERT_TRUE(roster.ok()) << roster.error().display();
  EXPECT_TRUE(roster->is_active_device(c.device.id()));
  EXPECT_FALSE(roster->is_active_device(a.device.id()));
  EXPECT_FALSE(roster->removed_by_other);
}

TEST_F(TwoComputers, PairingComputerTakesOnlyTheConfirmedKey) {
  {
    // The key is already waiting at the service here, so the refusal comes from the missing
    // confirmation alone.
    Account unconfirmed = pair_b(false);
    EXPECT_EQ(receive_vault_keys(unconfirmed).error().display(),
              "Confirm on this computer that the other computer shows the same words first.");
  }
  Account second = b.open();
  second.state.pairing_confirmed = true;
  // The fingerprint is compared as text, so the padded form matches no key. The record at the
  // service is then reported as not arrived yet, and nothing is stored.
  second.state.pending_fingerprint = crypto::encode_base64url(vault_key_fingerprint(log.vault_key(1))) + "=";
  ASSERT_TRUE(save_account(second).ok());
  EXPECT_EQ(receive_vault_keys(second).error().display(), "The approved vault key hasn't arrived yet.");
  EXPECT_TRUE(held_versions(second).empty());

  second.state.pending_fingerprint = crypto::encode_base64url(vault_key_fingerprint(log.vault_key(1)));
  ASSERT_TRUE(save_account(second).ok());
  auto version = receive_vault_keys(second);
  ASSERT_TRUE(version.ok()) << version.error().display();
  EXPECT_EQ(*version, 1);
  // Opened again to check what the receipt left on disk: the device became active, the pending
  // fingerprint is cleared, and the roster head is recorded. B did not save a recovery key itself,
  // so the one found here came with the wrapped key.
  Account reopened = b.open();
  EXPECT_EQ(reopened.state.device_state, "active");
  EXPECT_EQ(reopened.state.pending_fingerprint, std::nullopt);
  EXPECT_EQ(reopened.state.roster_head_seq, 2);
  EXPECT_EQ(load_recovery_pub(reopened).value(), recovery_pub);
}

// Receipts one after another on one computer, as pulls make them: what
// changed in the roster log or the keys since the last one is verified
// and refused when it does not check, whatever the previous receipt found.
TEST_F(TwoComputers, EachReceiptVerifiesWhatChangedSinceTheLast) {
  Account second = pair_b();
  ASSERT_TRUE(receive_vault_keys(second).ok());
  Computer c;
  struct Step {
    const char* name;
    std::function<void()> change;
    Json switches;
    std::string refusal;  // empty when the receipt succeeds
    uint64_t head_seq;
    int32_t current_version;
  };
  // The steps build on each other, and a refused one repeats the head and version of the last
  // accepted one. The second rotation, for example, makes entry 5 and version 3 at the service,
  // but B stays at 4 and 2 while the entry is rewritten, and reaches 5 and 3 once it is whole.
  const Step steps[] = {
      {"nothing new", [] {}, Json::object(), "", 2, 1},
      {"a computer added",
       [&] {
         log.push(log.add(a.device, c.device, 1));
         service.register_device(kAccount, c.device);
         service.append_roster(kAccount, log.entries()[2]);
       },
       Json::object(), "", 3, 1},
      {"the added entry rewritten", [] {}, json_literal(R"json({"roster_rewrite":3})json"),
       "roster log entry 3 is invalid: add is not signed by the current vault key", 3, 1},
      {"the log shortened", [] {}, json_literal(R"json({"roster_shorten":1})json"),
       "the roster log no longer contains the entry 3 this computer saw before. The server is showing a different "
       "history: not trusting it.",
       3, 1},
      {"a key arrived",
       [&] {
         // A fatal assertion inside the lambda returns from the lambda only. The loop goes on, and
         // the checks on B then fail as well.
         Account first = a.open();
         ASSERT_TRUE(rotate_vault_key(first).ok());
       },
       Json::object(), "", 4, 2},
      {"a key whose rotation entry was rewritten",
       [&] {
         Account first = a.open();
         ASSERT_TRUE(rotate_vault_key(first).ok());
       },
       json_literal(R"json({"roster_rewrite":5})json"), "roster log entry 5 is invalid", 4, 2},
      {"the same key once the entry is whole", [] {}, Json::object(), "", 5, 3},
  };
  for (const Step& step : steps) {
    // The switches are cleared before the change, because A's rotation talks to the same service
    // and must see the true log. The distortion is turned on afterwards, for B's receipt alone.
    service.switches(Json::object());
    step.change();
    service.switches(step.switches);
    Account account = b.open();
    auto received = receive_vault_keys_with_roster(account);
    if (step.refusal.empty()) {
      ASSERT_TRUE(received.ok()) << step.name << ": " << received.error().display();
      ASSERT_TRUE(received->roster) << step.name;
      EXPECT_EQ(received->roster->head_seq, step.head_seq) << step.name;
      EXPECT_EQ(received->roster->current_version, step.current_version) << step.name;
      // C is added by entry 3, so it is inactive in the first step, where the head is 2, and
      // active in the later successful ones.
      EXPECT_EQ(received->roster->is_active_device(c.device.id()), step.head_seq >= 3) << step.name;
    } else {
      ASSERT_FALSE(received.ok()) << step.name;
      // Only the start of the message is compared, since one step gives just the entry number and
      // leaves the reason open.
      EXPECT_EQ(received.error().display().substr(0, step.refusal.size()), step.refusal) << step.name;
    }
    // Checked after refusals too: a receipt that fails must leave both the head and the key
    // version on disk as they were.
    EXPECT_EQ(b.open().state.roster_head_seq, static_cast<int64_t>(step.head_seq)) << step.name;
    EXPECT_EQ(b.open().state.vault_key_version, step.current_version) << step.name;
  }
}

// A version the service vouches for but this computer does not hold helps
// the first look at the roster only: the roster the receipt ends with is
// the one the keys held here verify.
TEST_F(TwoComputers, TheReceiptEndsOnTheRosterTheHeldKeysVerify) {
  Account second = pair_b();
  ASSERT_TRUE(receive_vault_keys(second).ok());
  {
    Account first = a.open();
    ASSERT_TRUE(rotate_vault_key(first).ok());
  }
  {
    Account account = b.open();
    ASSERT_EQ(receive_vault_keys(account).value(), 2);
    // Saving replaces the whole map, so B now holds version 2 alone. The genesis is signed under
    // version 1, and the receipt must fail on it although that version is not one B can show any
    // more.
    VaultKeyMap only_newest;
    only_newest[2] = load_vault_keys(account).value().at(2);
    ASSERT_TRUE(save_vault_keys(account, only_newest).ok());
  }
  Account account = b.open();
  auto received = receive_vault_keys_with_roster(account);
  ASSERT_FALSE(received.ok());
  EXPECT_EQ(received.error().display(), "roster log entry 1 is invalid: genesis is not signed by vault key version 1");
}

// A pairing computer anchors on the key its words confirmed; the older
// versions must come from that key's sender, not from any device of the
// roster the service might name.
TEST_F(TwoComputers, OlderVersionsFromAnotherSenderThanTheApprovedKeyAreRefused) {
  Computer c;
  // C is a proper active device of the roster, so its wrap of version 1 can't be refused for an
  // unknown sender. What counts is that the approved version 2 came from A.
  log.push(log.add(a.device, c.device, 1));
  log.push(log.rotate(a.device, 2));
  service.append_roster(kAccount, log.entries()[2]);
  service.append_roster(kAccount, log.entries()[3]);
  wrap_to_b(2, a.device);
  wrap_to_b(1, c.device);
  Account second = enrol_b_pairing(2, true);
  auto received = receive_vault_keys(second);
  ASSERT_FALSE(received.ok());
  EXPECT_EQ(received.error().display(),
            "Vault key v1 came from a different sender than the approved key. Not accepted.");
  // Version 2 matched the approved fingerprint, yet it is not stored either: the receipt keeps all
  // the versions it was given or none.
  EXPECT_TRUE(held_versions(second).empty());
}

TEST_F(TwoComputers, RotationReachesTheOtherComputer) {
  Account second = pair_b();
  ASSERT_TRUE(receive_vault_keys(second).ok());

  Account first = a.open();
  auto rotated = rotate_vault_key(first);
  ASSERT_TRUE(rotated.ok()) << rotated.error().display();
  EXPECT_EQ(*rotated, 2);
  EXPECT_EQ(a.open().state.vault_key_version, 2);
  // The rotation adds its own entry after the genesis and the addition, so A's recorded head goes
  // from 2 to 3 without a separate refresh.
  EXPECT_EQ(a.open().state.roster_head_seq, 3);
  // The recovery wrap went first and both devices got one.
  const Json state = service.read("state");
  EXPECT_EQ(state["recovery"][kAccount]["2"].get<std::string>().size(), 112u);  // 84 bytes in base64url
  EXPECT_EQ(state["current"][kAccount], 2);

  Account again = b.open();
  ASSERT_TRUE(ensure_current_vault_key(again).ok());
  // The older version stays beside the new one. The comparison below then shows that B unwrapped
  // the same key A made, not just one with the same number.
  EXPECT_EQ(held_versions(again), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(b.open().state.vault_key_version, 2);
  const VaultKeyMap theirs = load_vault_keys(again).value();
  const VaultKeyMap ours = load_vault_keys(first).value();
  EXPECT_EQ(theirs.at(2), ours.at(2));
}

TEST_F(TwoComputers, RotationAfterARemovalLeavesTheRemovedDeviceOut) {
  log.push(log.remove(a.device, b.device, 1, 7));
  service.append_roster(kAccount, log.entries()[2]);
  Account first = a.open();
  // The removal alone leaves the old key in use, which B still knows, so the roster marks it as
  // pending until a rotation follows.
  ASSERT_TRUE(account_roster(first)->removal_pending);
  ASSERT_TRUE(rotate_vault_key(first).ok());
  auto roster = account_roster(first);
  ASSERT_TRUE(roster.ok());
  EXPECT_FALSE(roster->removal_pending);
  EXPECT_EQ(roster->current_version, 2);
  const Json requests = service.requests();
  Json rotate;
  for (const auto& r : requests) {
    // The recorded body is JSON text inside the request record, so it is parsed a second time.
    if (r["path"] == "/v1/keys/rotate") rotate = Json::parse(r["body"].get<std::string>());
  }
  // One wrap for the recovery key and one for A, in that order. A wrap for the removed device
  // would make it three.
  ASSERT_EQ(rotate["wrapped"].size(), 2u);
  EXPECT_EQ(rotate["wrapped"][0]["target_kind"], "recovery");
  EXPECT_EQ(rotate["wrapped"][1]["target_id"], a.device.id());
}

TEST_F(TwoComputers, RefusedRotationTakesTheNewKeyBack) {
  service.switches(json_literal(R"json({"refuse_rotate":true})json"));
  Account first = a.open();
  auto rotated = rotate_vault_key(first);
  ASSERT_FALSE(rotated.ok());
  // The service's own code and status are passed through to the caller. The account then has to be
  // as before the attempt, in the key store and in the state.
  EXPECT_EQ(rotated.error().api.code, "rotate_conflict");
  EXPECT_EQ(rotated.error().api.status, 409);
  Account reopened = a.open();
  EXPECT_EQ(held_versions(reopened), (std::vector<int32_t>{1}));
  EXPECT_EQ(reopened.state.vault_key_version, 1);
}

// While the service has not answered a rotation, a sync round of another
// process on this computer must not find the new key to seal with: were
// the rotation refused, that batch would be sealed with a key nobody keeps.
TEST_F(TwoComputers, TheNewKeyIsKeptOnlyOnceTheServiceTookTheRotation) {
  // The refused case comes first because it leaves the account at version 1, where the second case
  // can start as well. The last version held is also the one expected in the account state.
  const struct {
    bool refused;
    std::vector<int32_t> held_after;
  } cases[] = {{true, {1}}, {false, {1, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused ? "refused" : "taken");
    // The service counts rotations across the cases, so the count before this one is needed to
    // notice that a new one has arrived.
    const int arrived = service.read("state")["rotates_arrived"].get<int>();
    service.switches({{"rotate_hold", true}, {"refuse_rotate", c.refused}});
    // Filled by the thread and read only after the join. An empty value at that point means that
    // the rotation did not return a result.
    std::optional<Result<int32_t, AccountError>> rotated;
    std::thread rotating([&] {
      Account first = a.open();
      rotated.emplace(rotate_vault_key(first));
    });
    // The deadline ends the wait if the rotation does not reach the service, so the test can't
    // loop forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (service.read("state")["rotates_arrived"].get<int>() == arrived &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Account meanwhile = a.open();
    // This must not be a fatal assertion: returning here would destroy a thread that has not been
    // joined, which ends the whole program.
    EXPECT_EQ(held_versions(meanwhile), (std::vector<int32_t>{1})) << "the service has not answered yet";
    // Setting the switches without the hold releases the waiting request. The refusal is repeated
    // so that the answer is still the one this case is about. It has to come before the join,
    // which would otherwise wait for an answer that is held back.
    service.switches({{"refuse_rotate", c.refused}});
    rotating.join();
    ASSERT_TRUE(rotated);
    EXPECT_EQ(rotated->ok(), !c.refused);
    Account after = a.open();
    EXPECT_EQ(held_versions(after), c.held_after);
    EXPECT_EQ(after.state.vault_key_version, c.held_after.back());
  }
}

TEST_F(TwoComputers, RotationStopsAtADeviceThisComputerRemoved) {
  Account first = a.open();
  // Only A's own state says that B was removed; the log has no such entry. The computer's record
  // of its removals outweighs the log, and the rotation stops before a new key is kept.
  first.state.removed_sign_pubs.push_back(crypto::encode_base64url(b.device.signing.public_key()));
  ASSERT_TRUE(save_account(first).ok());
  EXPECT_EQ(rotate_vault_key(first).error().display(),
            "The roster log still lists device " + b.device.id() +
                " as active although this computer removed it. Not rotating to it.");
  EXPECT_EQ(held_versions(first), (std::vector<int32_t>{1}));
}

TEST_F(TwoComputers, ReceiverRefusesWhatTheServiceGotWrong) {
  Account second = pair_b();
  ASSERT_TRUE(receive_vault_keys(second).ok());
  {
    Account first = a.open();
    // Two rotations give versions 2 and 3, recorded by entries 3 and 4, while B still holds
    // version 1 and has seen the log up to entry 2.
    ASSERT_TRUE(rotate_vault_key(first).ok());
    ASSERT_TRUE(rotate_vault_key(first).ok());
  }
  struct Case {
    const char* name;
    Json switches;
    std::string message;
  };
  // Without version 2, entry 3 can't be matched to a key. After version 3 the next would be 4, so
  // 5 skips one. The log shortened by one still has 3 entries, more than the 2 B has seen, so the
  // history check passes; it is version 3, without its entry 4, that is refused.
  const Case cases[] = {
      {"a version left out", json_literal(R"json({"skip_version":2})json"),
       "roster log entry 3 is invalid: rotate does not match that vault key version"},
      {"a version past the next", json_literal(R"json({"extra_version":true})json"), "Vault key v5 skips a version. Not accepted."},
      {"a wrong fingerprint", json_literal(R"json({"wrong_fingerprint":2})json"), "Vault key v2 isn't endorsed by v1. Not accepted."},
      {"a held version's fingerprint", json_literal(R"json({"wrong_fingerprint":1})json"),
       "This computer's vault key v1 doesn't match the account's. Not syncing."},
      {"a shortened roster", json_literal(R"json({"roster_shorten":1})json"),
       "Vault key v3 was not introduced by an active device in the roster log. Not accepted."},
  };
  for (const Case& c : cases) {
    service.switches(c.switches);
    Account account = b.open();
    auto received = receive_vault_keys(account);
    ASSERT_FALSE(received.ok()) << c.name;
    EXPECT_EQ(received.error().display(), c.message) << c.name;
    // Nothing was stored, not even the versions before the refused one.
    EXPECT_EQ(held_versions(account), (std::vector<int32_t>{1})) << c.name;
    EXPECT_EQ(b.open().state.vault_key_version, 1) << c.name;
  }
  service.switches(Json::object());
  Account account = b.open();
  // From the same stored state, the honest service brings B to version 3 in one receipt, so the
  // refusals above left nothing behind that blocks it.
  EXPECT_EQ(receive_vault_keys(account).value(), 3);
}

TEST_F(TwoComputers, PairingTakesOlderVersionsOnlyAsTheyAre) {
  {
    Account first = a.open();
    ASSERT_TRUE(rotate_vault_key(first).ok());
  }
  // A wraps both versions to B; the words were made from v2.
  Account first = a.open();
  // The rotation made version 2 on A, and the fixture's log does not know it. The records are
  // therefore built from A's own keys instead of with wrap_to_b.
  const VaultKeyMap a_keys = load_vault_keys(first).value();
  for (int32_t v : {1, 2}) {
    service.control("wrapped", {{"account", kAccount},
                                {"device_id", b.device.id()},
                                {"record", wrapped_record(kAccount, VaultKey{a_keys.at(v), v}, recovery_pub, a.device,
                                                          b.device, v == 2 ? &a_keys.at(1) : nullptr)}});
  }
  Account second = b.enrol(service, kAccount, "pending");
  // The words stand for version 2 alone. Version 1 has to be checked against what the service
  // reports for it, which the switch below falsifies: the receipt then stores neither version,
  // although the approved one is right.
  second.state.pending_fingerprint = crypto::encode_base64url(vault_key_fingerprint(a_keys.at(2)));
  second.state.pairing_confirmed = true;
  ASSERT_TRUE(save_account(second).ok());
  service.switches(json_literal(R"json({"wrong_fingerprint":1})json"));
  EXPECT_EQ(receive_vault_keys(second).error().display(), "Vault key v1 doesn't match what the server reports.");
  EXPECT_TRUE(held_versions(second).empty());
  service.switches(Json::object());
  EXPECT_EQ(receive_vault_keys(second).value(), 2);
  EXPECT_EQ(held_versions(second), (std::vector<int32_t>{1, 2}));
}

TEST_F(TwoComputers, ACurrentVersionThatIsNotANumberDoesNothing) {
  Account second = pair_b();
  ASSERT_TRUE(receive_vault_keys(second).ok());
  // The version is text instead of a number. It is not converted to 7 and not reported as an
  // error: the check succeeds without starting a receipt, which the count of roster requests
  // confirms.
  service.switches(json_literal(R"json({"current_version":"7"})json"));
  ASSERT_TRUE(ensure_current_vault_key(second).ok());
  int gets = 0;
  for (const auto& r : service.requests()) gets += r["path"] == "/v1/roster?after=0";
  EXPECT_EQ(gets, 1);  // the pairing receipt's one fetch (its refresh verifies that log again); none for the ensure
}

}  // namespace
}  // namespace tq::account::test
