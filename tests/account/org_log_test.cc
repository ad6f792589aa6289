// Organisation log replay on small hand-made logs: every refusal of the
// rules, each leaving the state exactly as it was, one tampered byte, the
// signature check off for the local cache, and the access history, key
// history and re-key queries the sharing code relies on.
#include <gtest/gtest.h>

#include <functional>

#include "account/org_log.h"
#include "crypto/base64url.h"
#include "org_log_fixture.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::account::test {
namespace {

// An organisation with an owner, an admin, a member with write access to
// one partition and a reader.
struct SmallOrg {
  // The outsider gets keys and an identity like the rest but is never added to the log, so
  // refusals of a non-member can be told apart from refusals for a missing key.
  TestMember owner{ulid('A')}, admin{ulid('B')}, writer{ulid('C')}, reader{ulid('D')}, outsider{ulid('E')};
  std::string partition = ulid('P');
  OrgLog log;

  // Each push puts an entry in place before the next one is built, because next() takes its seq
  // and prev_hash from what the log already holds. The result is fixed at seq 1 to 7: genesis,
  // three members, the partition at 5, the writer's grant at 6 and the reader's at 7. The tests
  // name these numbers outright, so an entry added or moved here shifts their expectations.
  SmallOrg() {
    log.push(log.genesis(owner));
    log.push(log.member(owner, admin, "admin"));
    log.push(log.member(owner, writer, "member"));
    log.push(log.member(owner, reader, "reader"));
    log.push(log.partition(owner, partition));
    log.push(log.grant(admin, partition, writer, "write"));
    log.push(log.grant(admin, partition, reader, "read"));
  }
  // The pointers refer to this object's own members, so the list must not outlive the SmallOrg it
  // came from.
  std::vector<const TestMember*> members() const { return {&owner, &admin, &writer, &reader, &outsider}; }
  OrgState state() const {
    // EXPECT rather than ASSERT, since the fatal form returns without a value and does not compile
    // in a function that returns a state.
    OrgState s;
    EXPECT_TRUE(log.replay(s, members()).ok());
    return s;
  }
  // Tries one entry against a state without adding it to the log, so the log's next seq stays the
  // same. The key is found by author and key version as in OrgLog::replay, and stays empty when no
  // member matches.
  Status<std::string> apply(OrgState& s, const OrgLogEntry& entry, bool check = true) const {
    std::optional<PublicKey32> key;
    for (const TestMember* m : members()) {
      if (m->account == entry.author && m->vault_keys.count(entry.author_key_version)) {
        key = vault_auth_pub(m->vault_keys.at(entry.author_key_version));
      }
    }
    return replay_org_log(s, log.org_id(), entry, key, check);
  }
};

// Each case is tried on a fresh state with an empty log, where a valid entry has seq 1 and a zero
// prev_hash.
TEST(OrgLogReplay, FirstEntryRules) {
  TestMember owner{ulid('A')}, other{ulid('B')};
  OrgLog log;
  struct Case {
    const char* name;
    std::function<OrgLogEntry()> entry;
    std::string refusal;
  };
  const Case cases[] = {
      {"not genesis", [&] { return log.next(owner, "partition", ulid('P') + " active"); },
       "the first entry must be genesis"},
      {"prev_hash not zero",
       [&] {
         OrgLogEntry e = log.genesis(owner);
         // The entry was already signed, so this change spoils its signature too. The expected
         // text names prev_hash, which pins that the chain is checked before the signature.
         e.prev_hash[0] = 1;
         return e;
       },
       "prev_hash does not match the log head"},
      {"names another owner",
       [&] { return log.next(owner, "genesis", genesis_entry_payload(other.account, owner.identity)); },
       "genesis must be written by the owner it names"},
      {"padded identity",
       [&] { return log.next(owner, "genesis", owner.account + " " + crypto::encode_base64url(owner.identity) + "="); },
       "malformed genesis payload"},
      {"seq 2",
       [&] {
         OrgLogEntry e = log.genesis(owner);
         // Also changed after signing: the seq refusal must come ahead of the signature one.
         e.seq = 2;
         return e;
       },
       "expected seq 1, got 2"},
  };
  for (const Case& c : cases) {
    OrgState state;
    const OrgLogEntry entry = c.entry();
    // The owner signs in all the cases, so its version 1 key is always the right one, and a
    // refusal can't come from a wrong key.
    auto applied = replay_org_log(state, log.org_id(), entry, vault_auth_pub(owner.vault_keys.at(1)), true);
    ASSERT_FALSE(applied.ok()) << c.name;
    EXPECT_EQ(applied.error(), c.refusal) << c.name;
    EXPECT_EQ(state.seq, 0) << c.name;
    EXPECT_TRUE(state.members.empty()) << c.name;
  }
}

// The log is never pushed to here, so an entry built by next() has seq 8 and the right prev_hash.
// A case then breaks a chosen rule on top of an otherwise fitting entry, and the exact text shows
// which rule refused it.
TEST(OrgLogReplay, EveryRuleRefusesAndLeavesTheStateAsItWas) {
  SmallOrg org;
  const OrgLog& log = org.log;
  const std::string p = org.partition;
  struct Case {
    const char* name;
    // The entry is built when the loop calls this, and the lambdas hold references to the locals
    // above, so the table must stay within this test.
    std::function<OrgLogEntry()> entry;
    std::string refusal;
  };
  const Case cases[] = {
      {"a gap in seq",
       [&] {
         OrgLogEntry e = log.partition(org.owner, ulid('Q'));
         // The entry comes out with seq 8, and 8 + 2 gives the 10 in the expected text.
         e.seq += 2;
         return e;
       },
       "expected seq 8, got 10"},
      {"a payload of 301 bytes", [&] { return log.next(org.owner, "partition", std::string(301, 'x')); },
       "malformed entry"},
      {"a payload of 300 bytes passes the form check",
       [&] { return log.next(org.owner, "partition", std::string(300, 'x')); }, "malformed partition payload"},
      {"an author in lower case",
       [&] {
         // A copy of the owner keeps the owner's vault key, so the entry is properly signed and
         // just the form of the account is wrong. No member has this account, so apply() passes no
         // key, yet the form refusal is the one reported.
         TestMember lower = org.owner;
         lower.account = "01j" + std::string(22, '0') + "a";
         return log.next(lower, "partition", ulid('Q') + " active");
       },
       "malformed entry"},
      {"an author beginning with 8",
       [&] {
         TestMember eight = org.owner;
         // A ULID is 26 characters of 5 bits, 130 bits for a 128-bit value, so its first character
         // can't go above 7. This one has the right length and alphabet and fails on that limit
         // alone.
         eight.account = "81J" + std::string(22, '0') + "A";
         return log.next(eight, "partition", ulid('Q') + " active");
       },
       "malformed entry"},
      {"one tampered payload byte",
       [&] {
         OrgLogEntry e = log.partition(org.owner, ulid('Q'));
         // The payload is the 26-character partition id, a blank and the state, so index 25 is the
         // id's last letter. Q becomes R, which is still a well-formed id, and the signature is
         // left as the one thing that can refuse it.
         e.payload[25] = 'R';
         return e;
       },
       "the signature does not verify against the author's vault key"},
      {"one tampered signature byte",
       [&] {
         OrgLogEntry e = log.partition(org.owner, ulid('Q'));
         e.signature[10] ^= 1;
         return e;
       },
       "the signature does not verify against the author's vault key"},
      {"an unknown author key", [&] { return log.next(org.owner, "partition", ulid('Q') + " active", 1); }, ""},
      {"a non-member", [&] { return log.partition(org.outsider, ulid('Q')); }, "the author is not a member"},
      {"a second genesis", [&] { return log.genesis(org.owner); }, "genesis may only be the first entry"},
      {"an unknown kind", [&] { return log.next(org.owner, "pkx", "x"); }, "unknown kind pkx"},
      {"a padded member identity",
       [&] {
         // 32 bytes make 43 base64url characters without padding. The identity itself is right and
         // the added = must be enough to refuse it, so that one identity has one spelling.
         return log.next(org.owner, "member",
                         org.outsider.account + " member " + crypto::encode_base64url(org.outsider.identity) + "=");
       },
       "malformed member payload"},
      {"an unknown role", [&] { return log.member(org.owner, org.outsider, "boss"); }, "unknown role"},
      {"a member changing members", [&] { return log.member(org.writer, org.outsider, "member"); },
       "only an owner or admin can change members"},
      {"an admin making an owner", [&] { return log.member(org.admin, org.writer, "owner"); },
       "only an owner can make or change an owner"},
      {"an admin demoting the owner", [&] { return log.member(org.admin, org.owner, "member"); },
       "only an owner can make or change an owner"},
      {"the last owner leaving", [&] { return log.member(org.owner, org.owner, "removed"); },
       "the last owner cannot be removed or demoted"},
      {"a present member's identity changing",
       [&] {
         // The copy has the writer's account and present role, and one flipped bit in the
         // identity, so nothing but the pin can refuse it.
         TestMember changed = org.writer;
         changed.identity[0] ^= 1;
         return log.member(org.owner, changed, "member");
       },
       "the pinned identity of an existing member cannot change"},
      {"removing a non-member", [&] { return log.member(org.owner, org.outsider, "removed"); },
       "that account is not a member"},
      {"write access for a reader", [&] { return log.grant(org.admin, p, org.reader, "write"); },
       "a reader can only be given read access"},
      {"a grant to a non-member", [&] { return log.grant(org.admin, p, org.outsider, "read"); },
       "that account is not a member"},
      {"a grant by a member", [&] { return log.grant(org.writer, p, org.reader, "read"); },
       "only an owner or admin can grant access"},
      {"a grant on an unknown partition", [&] { return log.grant(org.admin, ulid('Q'), org.reader, "read"); },
       "unknown partition"},
      {"a grant word of another kind",
       [&] { return log.next(org.admin, "grant", p + " " + org.reader.account + " all"); }, "malformed grant payload"},
      {"a new archived partition", [&] { return log.partition(org.owner, ulid('Q'), "archived"); },
       "a new partition must be active"},
      {"a partition by a member", [&] { return log.partition(org.writer, ulid('Q')); },
       "only an owner or admin can create or archive a shared partition"},
      {"a key by a reader", [&] { return log.pk(org.reader, p, 1); },
       "only a member with write access can set the partition key"},
      {"a key version skipped", [&] { return log.pk(org.writer, p, 2); }, "the partition key version must be 1"},
      {"a key version with a plus sign",
       [&] {
         Fingerprint16 f{};
         // Version 1 would be the right next version for this partition, so a lenient number
         // reader would take +1. The payload must be refused for its form instead.
         return log.next(org.writer, "pk", p + " +1 " + crypto::encode_base64url(f));
       },
       "malformed pk payload"},
  };
  for (const Case& c : cases) {
    // Replayed anew for each case, so that one case can't lend its effects to the next.
    OrgState state = org.state();
    const OrgState before = state;
    const OrgLogEntry entry = c.entry();
    // This case is recognised by its name, because the missing key is an argument of the replay
    // and not part of the entry. Renaming the case in the table means renaming it here, or apply()
    // would find the owner's key and accept the entry.
    Status<std::string> applied = std::string(c.name) == "an unknown author key"
                                      ? replay_org_log(state, log.org_id(), entry, std::nullopt, true)
                                      : org.apply(state, entry);
    ASSERT_FALSE(applied.ok()) << c.name;
    const std::string expected = c.refusal.empty() ? "the author's vault key for that version is unknown" : c.refusal;
    EXPECT_EQ(applied.error(), expected) << c.name;
    // The seq and head show that the chain did not move. Grants on the partition are compared by
    // content, members and access history by count.
    EXPECT_EQ(state.seq, before.seq) << c.name;
    EXPECT_EQ(state.head, before.head) << c.name;
    EXPECT_EQ(state.members.size(), before.members.size()) << c.name;
    EXPECT_EQ(state.partitions.at(p).grants, before.partitions.at(p).grants) << c.name;
    EXPECT_EQ(state.access_history.size(), before.access_history.size()) << c.name;
  }
}

// With the check off, both the missing key and the broken signature are let through, while the
// entry still takes its place in the chain as seq 8.
TEST(OrgLogReplay, CacheReplayTakesAnEntryWithABadSignature) {
  SmallOrg org;
  OrgState state = org.state();
  OrgLogEntry entry = org.log.partition(org.owner, ulid('Q'));
  entry.signature[0] ^= 1;
  EXPECT_TRUE(replay_org_log(state, org.log.org_id(), entry, std::nullopt, false).ok());
  EXPECT_EQ(state.seq, 8);
}

TEST(OrgLogReplay, OlderVaultKeyAfterANewerOneIsRefused) {
  SmallOrg org;
  // The writer now holds versions 1 and 2. The seven entries so far were signed by the owner and
  // the admin, so replaying them is not affected.
  org.writer.vault_keys[2] = crypto::random_secret32();
  OrgState state = org.state();
  // Two versions meet in this call: the 1 in the payload is the partition key's, the 2 at the end
  // is the vault key that signs.
  ASSERT_TRUE(org.apply(state, org.log.next(org.writer, "pk", pk_entry_payload(org.partition, 1, {}), 2)).ok());
  org.log.push(org.log.next(org.writer, "pk", pk_entry_payload(org.partition, 1, {}), 2));
  OrgState again;
  ASSERT_TRUE(org.log.replay(again, org.members()).ok());
  // Partition key version 2 is the right next one after 1, so the older signing key is the one
  // thing wrong. The same payload signed with vault key 2 is then accepted on the same state,
  // which also shows that the refusal left it usable.
  EXPECT_EQ(org.apply(again, org.log.next(org.writer, "pk", pk_entry_payload(org.partition, 2, {}), 1)).error(),
            "the author signed with an older vault key than before");
  EXPECT_TRUE(org.apply(again, org.log.next(org.writer, "pk", pk_entry_payload(org.partition, 2, {}), 2)).ok());
}

TEST(OrgLogReplay, AccessHistoryLossesAndRekey) {
  SmallOrg org;
  OrgLog& log = org.log;
  const std::string p = org.partition;
  log.push(log.pk(org.writer, p, 1));          // 8
  log.push(log.member(org.owner, org.writer, "reader"));  // 9: write becomes read
  log.push(log.member(org.owner, org.reader, "removed"));  // 10: the reader loses access
  log.push(log.grant(org.admin, p, org.admin, "none"));   // 11: no grant, nothing changes
  OrgState state;
  ASSERT_TRUE(log.replay(state, org.members()).ok());

  EXPECT_EQ(state.access_for(p, org.writer.account), "read");
  // Access at a seq includes the effect of that entry itself: the writer has nothing at 5 and
  // write at 6, where the grant stands.
  EXPECT_EQ(state.access_at(p, org.writer.account, 5), "none");
  EXPECT_EQ(state.access_at(p, org.writer.account, 6), "write");
  EXPECT_EQ(state.access_at(p, org.writer.account, 9), "read");
  EXPECT_EQ(state.access_for(p, org.reader.account), "none");
  EXPECT_EQ(state.member_role(org.reader.account), std::nullopt);
  EXPECT_EQ(state.access_at(p, org.owner.account, 4), "none");
  EXPECT_EQ(state.access_at(p, org.owner.account, 5), "write");  // the creator's grant
  // Entry 9 lowers the writer from write to read, which is not a loss since the partition can
  // still be read. Entry 11 takes away a grant the admin never had. That leaves 10, the reader's
  // removal.
  EXPECT_EQ(state.access_losses.at(p), (std::vector<int64_t>{10}));
  EXPECT_EQ(state.partition_key_at(p, 7), std::nullopt);
  // A key counts from its own entry on: none at 7, version 1 at 8.
  EXPECT_EQ(state.partition_key_at(p, 8)->first, 1);
  EXPECT_EQ(state.partition_key_author(p, 1), org.writer.account);
  // The key was set at 8 and access was lost at 10, so someone without access may still hold it.
  // At 9 nobody had lost access yet, so the key is not outdated there.
  EXPECT_TRUE(state.needs_rekey(p));
  EXPECT_FALSE(state.key_outdated_at(p, 9));
  EXPECT_TRUE(state.key_outdated_at(p, 10));

  // The owner sets a new key: nothing is outdated after it.
  log.push(log.pk(org.owner, p, 2));
  OrgState rekeyed;
  ASSERT_TRUE(log.replay(rekeyed, org.members()).ok());
  EXPECT_FALSE(rekeyed.needs_rekey(p));
  EXPECT_FALSE(rekeyed.key_outdated_at(p, 12));

  // The removed reader comes back with another identity, with no access.
  TestMember back = org.reader;
  // A new identity is accepted because the removal ended the old pin. For a member still present,
  // the same change is refused in the rules test above.
  back.identity = TestMember::random_identity();
  log.push(log.member(org.owner, back, "member"));
  OrgState rejoined;
  ASSERT_TRUE(log.replay(rejoined, org.members()).ok());
  EXPECT_EQ(rejoined.members.at(back.account).identity, back.identity);
  EXPECT_EQ(rejoined.members.at(back.account).last_key_version, 0);
  // The read grant from entry 7 does not come back with the account; access has to be granted
  // again.
  EXPECT_EQ(rejoined.access_for(p, back.account), "none");
  // The entry is built but not applied: author_identity looks up the author's pinned identity in
  // the state as it stands.
  EXPECT_EQ(rejoined.author_identity(log.pk(back, p, 3)), back.identity);
}

TEST(OrgLogReplay, TwoOwnersMayLoseOneAndArchivingChangesNoAccess) {
  SmallOrg org;
  OrgLog& log = org.log;
  log.push(log.member(org.owner, org.admin, "owner"));
  // With two owners this removal is allowed, and it has to come from an owner, which the admin has
  // been since entry 8.
  log.push(log.member(org.admin, org.owner, "removed"));
  log.push(log.partition(org.admin, org.partition, "archived"));
  log.push(log.partition(org.admin, org.partition, "active"));
  OrgState state;
  ASSERT_TRUE(log.replay(state, org.members()).ok()) << log.replay(state, org.members()).error();
  EXPECT_EQ(state.owner_count(), 1u);
  // The one item is the grant at 6. Archiving and reactivating at 10 and 11 add nothing to it.
  EXPECT_EQ(state.access_history.at({org.partition, org.writer.account}).size(), 1u);
  EXPECT_EQ(state.access_losses.at(org.partition), (std::vector<int64_t>{9}));  // the old owner's grant
}

TEST(OrgLogReplay, AnAdminWhoLeavesWritesNothingUntilAddedAgain) {
  SmallOrg org;
  OrgLog& log = org.log;
  log.push(log.member(org.admin, org.admin, "removed"));
  OrgState state;
  ASSERT_TRUE(log.replay(state, org.members()).ok());
  EXPECT_EQ(state.member_role(org.admin.account), std::nullopt);
  // With the author no longer a member there is no pinned identity to give, so callers must handle
  // an empty result.
  EXPECT_EQ(state.author_identity(log.partition(org.admin, ulid('Q'))), std::nullopt);
  EXPECT_EQ(org.apply(state, log.partition(org.admin, ulid('Q'))).error(), "the author is not a member");
  log.push(log.member(org.owner, org.admin, "admin"));
  // The refused entry was never pushed, so the owner's entry took seq 9 and this one is 10. As the
  // creator of the partition, the admin gets write access without a separate grant.
  log.push(log.partition(org.admin, ulid('Q')));
  OrgState back;
  ASSERT_TRUE(log.replay(back, org.members()).ok());
  EXPECT_EQ(back.member_role(org.admin.account), "admin");
  EXPECT_EQ(back.access_for(ulid('Q'), org.admin.account), "write");
}

TEST(OrgLogEntryForms, JsonRoundTripAndMalformedEntries) {
  SmallOrg org;
  // Index 4 holds seq 5, the partition's creation.
  const OrgLogEntry entry = org.log.entries()[4];
  const auto cached = org_entry_cache_json(entry);
  // Holds only while the object keeps its insertion order with seq first.
  EXPECT_EQ(cached.dump().substr(0, 8), R"({"seq":5)");
  const auto back = parse_org_entry(cached);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(org_entry_hash(*back, org.log.org_id()), org_entry_hash(entry, org.log.org_id()));
  EXPECT_EQ(org_entry_json(entry, std::string("Notes")).back(), "Notes");
  // Without the optional text there is no author member at all, whereas the cache form must carry
  // one to be parsed, as the loop below shows.
  EXPECT_EQ(org_entry_json(entry, std::nullopt).count("author"), 0u);

  for (const char* member : {"seq", "prev_hash", "kind", "author", "author_key_version", "payload", "signature"}) {
    // A fresh copy each round, so that exactly one member is missing.
    auto broken = cached;
    broken.erase(member);
    EXPECT_FALSE(parse_org_entry(broken).has_value()) << member;
  }
  auto as_float = cached;
  // Equal to 5 in value but stored as a floating-point number; seq must be a JSON integer.
  as_float["seq"] = 5.0;
  EXPECT_FALSE(parse_org_entry(as_float).has_value());
  auto too_big = cached;
  // One more than 2147483647, the largest int32_t, so it must be refused and not wrapped to a
  // negative version.
  too_big["author_key_version"] = 2147483648LL;
  EXPECT_FALSE(parse_org_entry(too_big).has_value());
  auto short_hash = cached;
  // Valid base64url, but it decodes to 3 bytes where a hash needs 32.
  short_hash["prev_hash"] = "AAAA";
  EXPECT_FALSE(parse_org_entry(short_hash).has_value());
  // One good entry and one bad: the whole answer is refused, and the good entry is not handed back
  // alone.
  EXPECT_EQ(collect_org_entries({{"entries", {cached, json_literal(R"json({"seq":1})json")}}}).error(),
            "The server sent a malformed org log entry.");
  // An answer without an entries member counts as an empty list, not as an error.
  EXPECT_TRUE(collect_org_entries(nlohmann::ordered_json::object())->empty());
}

}  // namespace
}  // namespace tq::account::test
