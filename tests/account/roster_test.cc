// The roster log replay on small hand-made logs: the life of a vault
// (genesis, add, remove, rotate, recover, rejoin), every entry refused for one
// tampered byte, a shortened or rewritten history, a skipped version, and
// self-removal followed by a rejoin.
#include <gtest/gtest.h>

#include "account/device_keys.h"
#include "account/vault_keys.h"
#include "common/temp_dir.h"
#include "crypto/base64url.h"
#include "roster_log.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::account {
namespace {

using test::RosterLog;
using test::TestDevice;

// Turns both outcomes into text, so an entry accepted by mistake shows up as a readable mismatch
// instead of a call to error() on a good result.
std::string refusal(const Result<Roster, std::string>& r) { return r.ok() ? "<accepted>" : r.error(); }

TEST(RosterLog, LifeOfAVault) {
  RosterLog log;
  TestDevice a, b, c;
  log.push(log.genesis(a));
  log.push(log.add(a, b, 1));
  log.push(log.remove(a, b, 1, 42));
  // The rotation has to come between the removal and the next add, since an add is refused while a
  // removal is pending.
  log.push(log.rotate(a, 2));
  log.push(log.add(a, c, 2));
  auto roster = log.check();
  ASSERT_TRUE(roster.ok()) << roster.error();
  EXPECT_EQ(roster->head_seq, 5u);
  EXPECT_EQ(roster->head_hash, roster_entry_hash(log.entries().back(), log.account_id()));
  // The rotate entry counts under the version it introduces, so entry 4 is already listed with 2.
  EXPECT_EQ(roster->entry_key_versions, (std::vector<int32_t>{1, 1, 1, 2, 2}));
  EXPECT_EQ(roster->entry_hashes.size(), 5u);
  EXPECT_EQ(roster->current_version, 2);
  EXPECT_FALSE(roster->removal_pending);
  EXPECT_EQ(roster->recovery_key, log.recovery().public_key());
  EXPECT_TRUE(roster->is_active_device(a.id()));
  EXPECT_FALSE(roster->is_active_device(b.id()));
  EXPECT_TRUE(roster->is_active_device(c.id()));
  // A removed device stays in the map with its sync_until and the seq of its removal. That record
  // is what later blocks adding it again and answers questions about old keys.
  EXPECT_EQ(roster->devices.at(b.id()).sync_until, 42);
  EXPECT_EQ(roster->devices.at(b.id()).removed_at, 3u);
  EXPECT_EQ(roster->vault_auth_keys.size(), 2u);

  // key_valid_at: from added_at up to (not including) removed_at.
  EXPECT_EQ(key_valid_at(*roster, b.id(), 1), std::nullopt);
  // Entry 2 added b and entry 3 removed it, so seq 2 is the one position where its key counts.
  EXPECT_EQ(key_valid_at(*roster, b.id(), 2), b.signing.public_key());
  EXPECT_EQ(key_valid_at(*roster, b.id(), 3), std::nullopt);
  // The seq may lie past the head: a was never removed, so its key still holds at 99 although the
  // log ends at 5.
  EXPECT_EQ(key_valid_at(*roster, a.id(), 99), a.signing.public_key());
  EXPECT_EQ(key_valid_at(*roster, "unknown", 1), std::nullopt);
}

TEST(RosterLog, RemovalFlags) {
  RosterLog log;
  TestDevice a, b, c, d;
  log.push(log.genesis(a));
  log.push(log.add(a, b, 1));
  log.push(log.remove(a, b, 1));
  auto roster = log.check();
  ASSERT_TRUE(roster.ok());
  EXPECT_TRUE(roster->removal_pending);
  EXPECT_TRUE(roster->removed_by_other);

  // Replay works on this copy, and nothing below is pushed to the log. The builders therefore keep
  // making candidates for seq 4, linked to entry 3.
  Roster r = *roster;
  EXPECT_EQ(replay_roster_log(r, log.account_id(), log.add(a, c, 1), log.lookup()).error(),
            "a device was removed; the vault key must be rotated first");
  // A refused entry changes nothing, even one refused at its last check.
  auto forged = log.recover(c, 1);
  // Recovery is allowed in this state and the recovery signature is left intact, so replay gets as
  // far as the device signature before it refuses.
  forged.device_signature[0] ^= 1;
  EXPECT_EQ(replay_roster_log(r, log.account_id(), forged, log.lookup()).error(),
            "the device signature does not verify");
  // Had replay changed the roster before its last check, c would show up here as a third device
  // and the head would stand at 4.
  EXPECT_EQ(r.head_seq, 3u);
  EXPECT_EQ(r.devices.size(), 2u);
  EXPECT_EQ(r.entry_hashes.size(), 3u);
  // Two rules forbid this add: b was removed before, and a rotation is due. The pending rotation
  // is the one reported, which pins the order of the checks.
  EXPECT_EQ(replay_roster_log(r, log.account_id(), log.add(a, b, 1), log.lookup()).error(),
            "a device was removed; the vault key must be rotated first");
  // Device a is still active, so a vault key alone is not enough for a newcomer to get in.
  EXPECT_EQ(replay_roster_log(r, log.account_id(), log.rejoin(d, 1), log.lookup()).error(),
            "rejoin is only for a vault with no active device");
  // Recovery is still possible, and leaves the flags as they were.
  ASSERT_TRUE(replay_roster_log(r, log.account_id(), log.recover(c, 1), log.lookup()).ok());
  // Recovery doesn't change the vault key, so the rotation is still owed after c has joined.
  EXPECT_TRUE(r.removal_pending);
  EXPECT_TRUE(r.is_active_device(c.id()));
}

TEST(RosterLog, SelfRemovalThenRejoin) {
  RosterLog log;
  TestDevice a, d;
  log.push(log.genesis(a));
  // Author and removed device are the same, which leaves no active device. That is the state a
  // rejoin requires.
  log.push(log.remove(a, a, 1));
  auto roster = log.check();
  ASSERT_TRUE(roster.ok()) << roster.error();
  EXPECT_TRUE(roster->removal_pending);
  EXPECT_FALSE(roster->removed_by_other) << "a device removing itself";
  // Device d was never on the roster. It gets in by signing with the unchanged version 1 vault
  // key, without the recovery key.
  log.push(log.rejoin(d, 1));
  auto rejoined = log.check();
  ASSERT_TRUE(rejoined.ok()) << rejoined.error();
  EXPECT_TRUE(rejoined->is_active_device(d.id()));
}

// Differs from the self-removal test in one point: a removed b before removing itself. The mark
// left by that first removal outlasts the second, so the vault key no longer suffices even with no
// active device.
TEST(RosterLog, RejoinRefusedAfterARemovalByAnother) {
  RosterLog log;
  TestDevice a, b, d;
  log.push(log.genesis(a));
  log.push(log.add(a, b, 1));
  log.push(log.remove(a, b, 1));
  log.push(log.remove(a, a, 1));
  // Shows that the first four entries are valid, so the refusal below is about the rejoin.
  ASSERT_TRUE(log.check().ok());
  log.push(log.rejoin(d, 1));
  EXPECT_EQ(refusal(log.check()),
            "roster log entry 5 is invalid: a computer was removed by another computer and the key has not been "
            "changed yet; recover with the phrase");
}

// Each case starts from an empty log and ends in one bad entry. Several edit an entry after
// signing, which also spoils its signatures; the expected text then shows that the structural
// check is reached first. Reordering the checks in replay would change these messages.
TEST(RosterLog, RefusedEntries) {
  TestDevice a, b;
  struct Case {
    const char* name;
    std::function<void(RosterLog&)> build;
    const char* refusal;
  };
  // The padded key could decode to the same bytes, so refusing it keeps one spelling per payload.
  auto padded = [](std::string payload) {
    return payload + "=";  // the recovery key (last field) padded
  };
  const Case cases[] = {
      {"first not genesis", [&](RosterLog& l) { l.push(l.add(a, b, 1)); },
       "roster log entry 1 is invalid: the first entry must be genesis"},
      {"first prev_hash not zero",
       [&](RosterLog& l) {
         auto e = l.genesis(a);
         e.prev_hash[0] = 1;
         l.push(e);
       },
       "roster log entry 1 is invalid: prev_hash does not match the log head"},
      {"seq 0",
       [&](RosterLog& l) {
         auto e = l.genesis(a);
         // The message quotes the entry's own seq, not its position in the log, hence "entry 0"
         // for the first one.
         e.seq = 0;
         l.push(e);
       },
       "roster log entry 0 is invalid: expected seq 1, got 0"},
      {"padded genesis key",
       [&](RosterLog& l) {
         auto e = l.genesis(a);
         e.payload = padded(e.payload);
         l.push(e);
       },
       "roster log entry 1 is invalid: malformed genesis payload"},
      {"upper-case device id",
       [&](RosterLog& l) {
         auto e = l.genesis(a);
         // The id fills the first 64 characters of the payload. Digits stay as they are and the
         // letters a to f become capitals, which the parser doesn't take as the same id.
         for (size_t i = 0; i < 64; ++i) e.payload[i] = static_cast<char>(std::toupper(e.payload[i]));
         l.push(e);
       },
       "roster log entry 1 is invalid: malformed genesis payload"},
      {"genesis by another key",
       [&](RosterLog& l) {
         l.vault_keys()[1] = crypto::random_secret32();
         auto e = l.genesis(a);
         // The entry was signed with the key being replaced here. At check time the lookup gives
         // the new one, so the signature no longer matches version 1.
         l.vault_keys()[1] = crypto::random_secret32();
         l.push(e);
       },
       "roster log entry 1 is invalid: genesis is not signed by vault key version 1"},
      {"second genesis",
       [&](RosterLog& l) {
         l.push(l.genesis(a));
         // Built after the push, so its seq of 2 and its prev_hash are right and its kind is what
         // gets it refused.
         l.push(l.genesis(b));
       },
       "roster log entry 2 is invalid: genesis may only be the first entry"},
      {"re-adding a removed device",
       [&](RosterLog& l) {
         l.push(l.genesis(a));
         l.push(l.add(a, b, 1));
         l.push(l.remove(a, b, 1));
         // Without this rotation the add below would be refused for the pending removal and never
         // reach the duplicate check.
         l.push(l.rotate(a, 2));
         l.push(l.add(a, b, 2));
       },
       "roster log entry 5 is invalid: that device is already on, or was removed from, the roster"},
      {"skipped version",
       [&](RosterLog& l) {
         l.push(l.genesis(a));
         // The helper creates a key for version 3 and signs properly with it. The number is what
         // fails: after version 1 the next must be 2.
         l.push(l.rotate(a, 3));
       },
       "roster log entry 2 is invalid: rotate must introduce version 2"},
      {"rotate to a key this computer does not know",
       [&](RosterLog& l) {
         l.push(l.genesis(a));
         auto e = l.rotate(a, 2);
         // Swapped after signing, so the fingerprint and the public key in the payload belong to a
         // key the lookup no longer returns.
         l.vault_keys()[2] = crypto::random_secret32();
         l.push(e);
       },
       "roster log entry 2 is invalid: rotate does not match that vault key version"},
      {"add by a removed device",
       [&](RosterLog& l) {
         TestDevice c;
         l.push(l.genesis(a));
         l.push(l.add(a, b, 1));
         l.push(l.remove(a, b, 1));
         // Clears the pending removal, so that the add by b is judged on its author. The vault key
         // signature for version 2 is good, which shows that holding the key doesn't make a
         // removed device an author.
         l.push(l.rotate(a, 2));
         l.push(l.add(b, c, 2));
       },
       "roster log entry 5 is invalid: the author is not an active device"},
      {"unknown kind",
       [&](RosterLog& l) {
         l.push(l.genesis(a));
         auto e = l.add(a, b, 1);
         // Changed after signing, yet the unknown kind is reported rather than a bad signature.
         e.kind = "promote";
         l.push(e);
       },
       "roster log entry 2 is invalid: unknown kind promote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RosterLog log;
    c.build(log);
    EXPECT_EQ(refusal(log.check()), c.refusal);
  }
}

// Runs seven changes on each of four entries, 28 logs in all. The reason may differ from field to
// field, so the test compares just the start of the message, which must name the changed entry and
// not a later one whose link broke.
TEST(RosterLog, OneTamperedByteAnywhereIsRefused) {
  RosterLog log;
  TestDevice a, b, c;
  log.push(log.genesis(a));
  log.push(log.add(a, b, 1));
  log.push(log.remove(a, b, 1, 7));
  log.push(log.rotate(a, 2));
  ASSERT_TRUE(log.check().ok());
  struct Tamper {
    const char* name;
    std::function<void(RosterLogEntry&)> change;
  };
  // The changes keep values plausible where they can: the author stays lower-case hex, and the
  // exchange of 'a' and 'b' guarantees a real difference. Flipping bit 0x20 turns "genesis" into
  // "Genesis", and key version 1 becomes 5.
  const Tamper tampers[] = {
      {"payload", [](RosterLogEntry& e) { e.payload[e.payload.size() / 2] ^= 0x01; }},
      {"author", [](RosterLogEntry& e) { e.author[10] = e.author[10] == 'a' ? 'b' : 'a'; }},
      {"kind", [](RosterLogEntry& e) { e.kind[0] ^= 0x20; }},
      {"key_version", [](RosterLogEntry& e) { e.key_version ^= 4; }},
      {"prev_hash", [](RosterLogEntry& e) { e.prev_hash[5] ^= 0x80; }},
      {"auth_signature", [](RosterLogEntry& e) { e.auth_signature[3] ^= 0x01; }},
      {"device_signature", [](RosterLogEntry& e) { e.device_signature[40] ^= 0x01; }},
  };
  for (size_t index = 0; index < log.entries().size(); ++index) {
    for (const auto& t : tampers) {
      SCOPED_TRACE(std::string(t.name) + " of entry " + std::to_string(index + 1));
      // A fresh copy per change, so that one tampering doesn't carry over into the next.
      RosterLog copy = log;
      t.change(copy.entries()[index]);
      const auto result = copy.check();
      ASSERT_FALSE(result.ok());
      // rfind with position 0 can match only at the start of the text, so a result of 0 means the
      // message begins with this prefix.
      EXPECT_EQ(result.error().rfind("roster log entry " + std::to_string(index + 1) + " is invalid: ", 0), 0u)
          << result.error();
    }
  }
}

TEST(RosterLog, HistoryCheckAgainstTheSeenHead) {
  RosterLog log;
  TestDevice a, b, c;
  log.push(log.genesis(a));
  log.push(log.add(a, b, 1));
  log.push(log.add(a, c, 1));
  auto full = log.check();
  ASSERT_TRUE(full.ok());
  // entry_hashes counts from zero while seq counts from one, so index 1 holds the hash of entry 2.
  const std::pair<int64_t, Digest32> seen{2, full->entry_hashes[1]};
  EXPECT_TRUE(log.check(seen).ok()) << "a log grown past the seen head";

  RosterLog shortened = log;
  // Leaves just genesis. That is a valid log by itself, but it ends before the seen seq of 2.
  shortened.entries().resize(1);
  EXPECT_EQ(refusal(shortened.check(seen)),
            "the roster log no longer contains the entry 2 this computer saw before. The server is showing a "
            "different history: not trusting it.");

  RosterLog empty;
  // An empty log is accepted as long as no head was seen. Once one was, as in the next check, the
  // same log counts as a lost history.
  EXPECT_TRUE(empty.check().ok());
  EXPECT_EQ(refusal(empty.check(std::make_pair(int64_t{3}, Digest32{}))),
            "the roster log no longer contains the entry 3 this computer saw before. The server is showing a "
            "different history: not trusting it.");

  // A rewritten history: same length, another second entry.
  RosterLog rewritten = log;
  rewritten.entries().resize(1);
  TestDevice other;
  // Correctly signed and linked to the same genesis, so replay alone accepts it. The mismatch
  // shows only when the hash of entry 2 is compared with the seen one.
  rewritten.push(rewritten.add(a, other, 1));
  ASSERT_TRUE(rewritten.check().ok());
  EXPECT_FALSE(rewritten.check(seen).ok());
  EXPECT_TRUE(rewritten.check(std::make_pair(int64_t{0}, Digest32{})).ok()) << "a seen seq of 0 checks nothing";
}

// One number has one accepted spelling: plain decimal digits, with no sign, leading zero, exponent
// or trailing space. The upper limit is INT64_MAX; one more is refused rather than wrapped to a
// negative value.
TEST(RosterPayloads, RemoveNumbers) {
  const std::string id(64, 'a');
  EXPECT_EQ(parse_remove_payload(id + " 0")->sync_until, 0);
  EXPECT_EQ(parse_remove_payload(id + " 9223372036854775807")->sync_until, INT64_MAX);
  for (const std::string& bad : {id + " +5", id + " 05", id + " -1", id + " -0", id + " 5 ", id, id + " ",
                                id + " 9223372036854775808", id.substr(1) + " 5", id + " 1e3"}) {
    EXPECT_FALSE(parse_remove_payload(bad)) << bad;
  }
}

// An add payload has three fields, and genesis has the recovery key as a fourth. The second
// argument says whether that fourth field is expected.
TEST(RosterPayloads, DeviceAndRotate) {
  TestDevice a;
  const std::string text = device_payload_text(a.payload());
  EXPECT_TRUE(parse_device_payload(text, false));
  EXPECT_FALSE(parse_device_payload(text, true)) << "genesis needs four fields";
  EXPECT_FALSE(parse_device_payload(text + " ", false));
  EXPECT_FALSE(parse_device_payload(" " + text, false));
  std::string double_space = text;
  // Index 64 is the separator right after the id, so this doubles the space between the first two
  // fields.
  double_space.insert(64, " ");
  EXPECT_FALSE(parse_device_payload(double_space, false));
  TestDevice b;
  DevicePayload mismatched = a.payload();
  // Both halves are well formed on their own. The parser has to hash the key and compare the
  // result with the id to notice that they come from two devices.
  mismatched.sign_pub = b.signing.public_key();
  EXPECT_FALSE(parse_device_payload(device_payload_text(mismatched), false)) << "id is not the key's digest";

  RotatePayload rotate;
  // Arbitrary filler: parsing looks at the form of the two fields, and matching them to a real
  // vault key is left to the replay.
  rotate.fingerprint.fill(3);
  rotate.vault_auth_pub.fill(4);
  const std::string rotate_text = rotate_payload_text(rotate);
  EXPECT_TRUE(parse_rotate_payload(rotate_text));
  EXPECT_FALSE(parse_rotate_payload(rotate_text + "="));
  // The same two values in the wrong order must not parse, or a fingerprint could be taken for a
  // key.
  EXPECT_FALSE(parse_rotate_payload(crypto::encode_base64url(rotate.vault_auth_pub) + " " +
                                    crypto::encode_base64url(rotate.fingerprint)));
}

TEST(RosterJson, RoundTripAndRefusals) {
  RosterLog log;
  TestDevice a;
  const RosterLogEntry entry = log.genesis(a);
  const auto json = roster_entry_json(entry);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  // ordered_json keeps insertion order, so this fixes the order of the members as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "prev_hash", "kind", "key_version", "author", "payload",
                                            "auth_signature", "device_signature"}));
  auto back = parse_roster_entry(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(roster_entry_hash(*back, "acct-1"), roster_entry_hash(entry, "acct-1"));

  // Replaces one member of an otherwise valid entry, so a refusal can be put down to that member.
  auto changed = [&](const char* key, nlohmann::ordered_json value) {
    auto copy = json;
    copy[key] = std::move(value);
    return parse_roster_entry(copy).has_value();
  };
  // Equal to 1 in value, but a JSON float, and seq must be an integer.
  EXPECT_FALSE(changed("seq", 1.0));
  // One above INT64_MAX; a careless conversion would turn it into a negative seq. The key_version
  // below is likewise one above the int32_t limit.
  EXPECT_FALSE(changed("seq", 9223372036854775808ULL));
  EXPECT_FALSE(changed("key_version", 2147483648LL));
  EXPECT_FALSE(changed("prev_hash", crypto::encode_base64url(crypto::Bytes(31))));
  EXPECT_FALSE(changed("kind", 1));
  // Padding is accepted in these JSON fields, unlike inside a payload, where the exact text is
  // what was signed.
  EXPECT_TRUE(changed("prev_hash", crypto::encode_base64url(crypto::Bytes(32)) + "="));
  EXPECT_TRUE(changed("auth_signature", crypto::encode_base64url(crypto::Bytes(3)))) << "length is the replay's";
  auto without = json;
  without.erase("author");
  EXPECT_FALSE(parse_roster_entry(without));

  // One bad element refuses the whole list; the good entry beside it is not returned alone.
  const auto array = nlohmann::ordered_json::array({json, without});
  EXPECT_EQ(collect_roster_entries(array).error(), "The server sent a malformed roster log entry.");
  EXPECT_EQ(collect_roster_entries(nlohmann::ordered_json::array({json}))->size(), 1u);
  EXPECT_TRUE(roster_entries_of_answer(nlohmann::ordered_json::object())->empty()) << "no entries member";
  // An entries member that isn't an array reads as no entries, whereas an array holding a
  // malformed entry is an error.
  EXPECT_TRUE(roster_entries_of_answer(nlohmann::ordered_json(json_literal(R"json({"entries":5})json")))->empty());
  EXPECT_EQ(roster_entries_of_answer(nlohmann::ordered_json{{"entries", array}}).error(),
            "The server sent a malformed roster log entry.");
}

// Adds what the account needs step by step: without device keys the check stops at enrolment,
// without the vault key it fails at genesis, and with both it passes. Verifying doesn't save the
// head; record_roster_head does that as a separate step.
TEST(AccountRoster, VerifiedWithHeldKeysAndHeadRecorded) {
  testing::TempDir dir;
  RosterLog log("acct-9");
  TestDevice a, b;
  log.push(log.genesis(a));
  log.push(log.add(a, b, 1));

  AccountState s;
  s.api_base = "https://service.example";
  s.account_id = "acct-9";
  ASSERT_TRUE(state::save_account_state_file(dir.path(), s).ok());
  Account account = std::move(Account::open(dir.path()).value());
  EXPECT_EQ(verify_account_roster(account, log.entries()).error().display(),
            "This computer is not enrolled. Sign in first.");
  ASSERT_TRUE(DeviceKeys::store(*account.keystore, a.signing.seed(), a.agree).ok());
  EXPECT_EQ(verify_account_roster(account, log.entries()).error().display(),
            "roster log entry 1 is invalid: genesis is not signed by vault key version 1")
      << "without the vault key the log cannot be checked";
  VaultKeyMap held;
  // Version 1 is enough, as this log has no rotation.
  held[1] = log.vault_key(1);
  ASSERT_TRUE(save_vault_keys(account, held).ok());
  auto roster = verify_account_roster(account, log.entries());
  ASSERT_TRUE(roster.ok()) << roster.error().display();
  ASSERT_TRUE(record_roster_head(account, *roster).ok());
  const AccountState saved = *read_account_state(dir.path());
  EXPECT_EQ(saved.roster_head_seq, 2);
  EXPECT_EQ(saved.roster_head_hash, crypto::encode_base64url(roster->head_hash));

  // A server that later drops the second entry is refused, and the seen
  // head does not move back.
  Account again = std::move(Account::open(dir.path()).value());
  auto shortened = log.entries();
  // What remains is a valid one-entry log. It is refused because the account, reopened from disk,
  // carries the recorded head at seq 2.
  shortened.pop_back();
  auto refused = verify_account_roster(again, shortened);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, AccountError::Kind::kMessage);
  EXPECT_EQ(read_account_state(dir.path())->roster_head_seq, 2);
}

}  // namespace
}  // namespace tq::account
