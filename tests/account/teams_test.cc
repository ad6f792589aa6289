// Organisation logs and share keys through the loopback service: an owner
// and a member, each an account of its own with its own computer. The log
// is fetched page by page within its limits, verified against each author's
// roster, cached in the teams folder, and refused when the service shortens
// or rewrites it, lets a non-member write, or shows another identity than
// the one pinned; share keys are published once per account and key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "account/member_roster.h"
#include "account/share_key.h"
#include "account/teams_folder.h"
#include "account/vault_keys.h"
#include "account_service.h"
#include "org_log_fixture.h"
#include "common/file_contents.h"
#include "common/killed_child.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::account::test {
namespace {

namespace fs = std::filesystem;

class Teams : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(service.base().empty());
    owner.join(service);
    member.join(service);
  }
  // The owner writes an entry after what it has fetched.
  void owner_writes(const std::string& kind, const std::string& payload) {
    Account a = owner.open();
    OrgContext context;
    OrgState state;
    if (fs::exists(teams_file_path(a.folder, org))) state = fetch_org_log(a, org, context).value();
    auto appended = append_org_log(a, org, state, kind, payload);
    ASSERT_TRUE(appended.ok()) << appended.error().display();
  }
  // Genesis, the member, then partitions until the log has `length` entries.
  void make_org(int length) {
    owner_writes("genesis", genesis_entry_payload(owner.account, owner.identity));
    owner_writes("member", member_entry_payload(member.account, "member", member.identity));
    for (int i = 3; i <= length; ++i)
      owner_writes("partition", "01J" + std::string(21, '0') + std::to_string(10 + i) + " active");
  }
  std::vector<std::string> log_gets() {
    std::vector<std::string> out;
    for (const auto& r : service.requests()) {
      const std::string path = r["path"];
      if (path.find("/log?after=") != std::string::npos) out.push_back(path.substr(path.find("after=")));
    }
    return out;
  }
  fs::path member_cache() const { return teams_file_path(member.computer.dir.path(), org); }

  AccountService service;
  MemberAccount owner{ulid('A')}, member{ulid('B')};
  const std::string org = "01J000000000000000000000RG";
};

TEST_F(Teams, MemberVerifiesTheOwnersLogAndCachesIt) {
  make_org(3);
  EXPECT_EQ(load_org_log_cache(owner.computer.dir.path(), org).size(), 3u);
  Account a = member.open();
  OrgContext context;
  auto state = fetch_org_log(a, org, context);
  ASSERT_TRUE(state.ok()) << state.error().display();
  EXPECT_EQ(state->seq, 3);
  EXPECT_EQ(state->member_role(member.account), "member");
  EXPECT_EQ(state->member_role(owner.account), "owner");
  struct stat info {};
  ASSERT_EQ(::stat(member_cache().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(member_cache().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  for (const auto& e : fs::directory_iterator(member_cache().parent_path())) {
    EXPECT_EQ(e.path().extension(), ".json") << e.path();
  }
  const std::string text = tq::testing::file_text(member_cache());
  EXPECT_EQ(text.substr(0, 42), R"({"org":"01J000000000000000000000RG","entri)");
  // One roster fetch for the owner, however many of its entries.
  int roster_fetches = 0;
  for (const auto& r : service.requests())
    roster_fetches += r["path"].get<std::string>().find("/members/") != std::string::npos;
  EXPECT_EQ(roster_fetches, 1);
}

TEST_F(Teams, PagesAreAskedForInTurnAndWithinTheLimits) {
  make_org(10);
  service.switches(json_literal(R"json({"org_page":4})json"));
  Account a = member.open();
  {
    OrgContext context;
    auto first = fetch_org_log(a, org, context, OrgLogLimits{2, 100});
    ASSERT_TRUE(first.ok()) << first.error().display();
    EXPECT_EQ(first->seq, 8);
    EXPECT_EQ(load_org_log_cache(member.computer.dir.path(), org).size(), 8u);
  }
  {
    OrgContext context;
    auto second = fetch_org_log(a, org, context, OrgLogLimits{100, 1});
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->seq, 9);
  }
  OrgContext context;
  auto rest = fetch_org_log(a, org, context);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->seq, 10);
  const std::vector<std::string> expected = {"after=0", "after=4", "after=8", "after=9"};
  std::vector<std::string> gets = log_gets();
  gets.erase(gets.begin(), gets.end() - 4);
  EXPECT_EQ(gets, expected);

  // Ten entries in pages of four from nothing: after=0, 4 and 8.
  fs::remove(member_cache());
  OrgContext fresh;
  ASSERT_TRUE(fetch_org_log(a, org, fresh).ok());
  gets = log_gets();
  EXPECT_EQ(std::vector<std::string>(gets.end() - 3, gets.end()),
            (std::vector<std::string>{"after=0", "after=4", "after=8"}));
}

TEST_F(Teams, EmptyPagesEndThePagingWithWhatCame) {
  make_org(4);
  service.switches(json_literal(R"json({"org_empty_pages":true,"org_head_seq":50})json"));
  Account a = member.open();
  OrgContext context;
  auto state = fetch_org_log(a, org, context);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->seq, 0);
  EXPECT_EQ(load_org_log_cache(member.computer.dir.path(), org).size(), 0u);
  EXPECT_TRUE(fs::exists(member_cache()));
}

TEST_F(Teams, WhatTheServiceChangedIsRefusedAndNothingIsSaved) {
  make_org(4);
  {
    Account a = member.open();
    OrgContext context;
    ASSERT_TRUE(fetch_org_log(a, org, context).ok());
  }
  const std::string cached = tq::testing::file_text(member_cache());
  struct Case {
    const char* name;
    Json switches;
    bool fresh;  // without the cache
    std::string message;
  };
  const Case cases[] = {
      {"shortened", json_literal(R"json({"org_shorten":1})json"), false,
       "The server's organization log is shorter than the one this computer verified. Not trusting it."},
      {"no head_seq", json_literal(R"json({"org_no_head":true})json"), false,
       "The server's organization log is shorter than the one this computer verified. Not trusting it."},
      {"rewritten", json_literal(R"json({"org_rewrite":2})json"), true,
       "Org log entry 2 doesn't verify (the signature does not verify against the author's vault key). The server "
       "may be showing a different history; not trusting it."},
      {"not JSON", json_literal(R"json({"not_json":true})json"), false, ""},
  };
  for (const Case& c : cases) {
    service.switches(c.switches);
    const fs::path moved = member_cache().string() + ".kept";
    if (c.fresh) fs::rename(member_cache(), moved);
    Account a = member.open();
    OrgContext context;
    auto state = fetch_org_log(a, org, context);
    ASSERT_FALSE(state.ok()) << c.name;
    if (c.message.empty()) {
      EXPECT_EQ(state.error().api.code, "bad_response") << c.name;
    } else {
      EXPECT_EQ(state.error().display(), c.message) << c.name;
    }
    if (c.fresh) {
      EXPECT_FALSE(fs::exists(member_cache())) << c.name;
      fs::rename(moved, member_cache());
    }
    EXPECT_EQ(tq::testing::file_text(member_cache()), cached) << c.name;
  }
}

TEST_F(Teams, EntriesByNonMembersOrUnpinnedIdentitiesAreRefused) {
  make_org(2);
  MemberAccount outsider{ulid('C')};
  outsider.join(service);
  OrgLog raw(org);
  for (const OrgLogEntry& e : load_org_log_cache(owner.computer.dir.path(), org)) raw.push(e);
  TestMember as_outsider{outsider.account, {{1, outsider.log.vault_key(1)}}, outsider.identity};
  service.control("org-log", {{"org", org}, {"entry", org_entry_cache_json(raw.partition(as_outsider, ulid('Q')))}});
  Account a = member.open();
  OrgContext context;
  EXPECT_EQ(fetch_org_log(a, org, context).error().display(), "Org log entry 3 is by someone who isn't a member.");
  EXPECT_FALSE(fs::exists(member_cache()));

  // The member's roster on the service is not the one the owner pinned.
  MemberRoster pinned;
  Digest32 other = member.identity;
  other[31] ^= 1;
  Account o = owner.open();
  auto fetched = fetch_member_roster(o, org, member.account, other);
  EXPECT_EQ(fetched.error().display(), "Member " + member.account +
                                           "'s identity on the server isn't the one the organization pinned. Not "
                                           "trusting it.");
  EXPECT_TRUE(fetch_member_roster(o, org, member.account, member.identity).ok());
}

TEST_F(Teams, ACachedEntryThatNoLongerReplaysIsAStateError) {
  make_org(3);
  Account a = owner.open();
  std::string text = tq::testing::file_text(teams_file_path(a.folder, org));
  Json cache = Json::parse(text);
  cache["entries"][1]["seq"] = "two";  // skipped on reading, so entry 3 no longer follows
  ASSERT_TRUE(base::write_file_atomic(teams_file_path(a.folder, org), cache.dump()).ok());
  OrgContext context;
  auto state = fetch_org_log(a, org, context);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().kind, AccountError::Kind::kState);
  EXPECT_EQ(state.error().display(),
            "couldn't read or write the account state: cached org log entry 3 no longer replays: expected seq 2, got "
            "3");
}

// An append made from a state the cache doesn't hold (its file lost after
// the fetch) must not leave the new entry alone in the cache: the next
// fetch would find a gap and refuse the cache.
TEST_F(Teams, AnAppendNeverSavesTheCacheWithAGap) {
  make_org(2);
  Account a = owner.open();
  OrgContext context;
  auto state = fetch_org_log(a, org, context);
  ASSERT_TRUE(state.ok());
  fs::remove(teams_file_path(a.folder, org));
  ASSERT_TRUE(append_org_log(a, org, *state, "partition", "01J0000000000000000000PART active").ok());
  EXPECT_TRUE(load_org_log_cache(a.folder, org).empty());
  OrgContext again;
  auto fetched = fetch_org_log(a, org, again);
  ASSERT_TRUE(fetched.ok()) << fetched.error().display();
  EXPECT_EQ(fetched->seq, 3);
}

TEST_F(Teams, OrganisationIdsThatAreNotUlidsNeverReachAPathOrAUrl) {
  Account a = member.open();
  for (const char* id : {"..", ".", "", "a/b", "../../secrets/device-sign", "01J000000000000000000000rg"}) {
    OrgContext context;
    EXPECT_EQ(fetch_org_log(a, id, context).error().display(), "The organization id from the server is malformed.")
        << id;
    EXPECT_FALSE(append_org_log(a, id, OrgState{}, "genesis", "x").ok()) << id;
    EXPECT_TRUE(load_org_log_cache(a.folder, id).empty());
    delete_team_file(a, id);
  }
  EXPECT_FALSE(fs::exists(a.folder / "teams"));
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(Teams, MemberRosterAcceptsOnlyShareKeysThatVerify) {
  const auto share_key = [&](const std::string& signer_account, Json version, int32_t signed_version) {
    const PublicKey32 pub = share_agree_public(member.log.vault_key(1));
    const auto sig =
        sign_with_vault_auth(member.log.vault_key(1), share_key_signing_text(signer_account, signed_version, pub));
    return Json{{"key_version", version}, {"share_pub", crypto::encode_base64url(pub)},
                {"signature", crypto::encode_base64url(sig)}};
  };
  service.control("share-keys", {{"account", member.account}, {"share_key", share_key(owner.account, 1, 1)}});
  service.control("share-keys",
                  {{"account", member.account}, {"share_key", share_key(member.account, 2147483648LL, 1)}});
  service.control("share-keys", {{"account", member.account}, {"share_key", share_key(member.account, 1.5, 1)}});
  service.control("share-keys", {{"account", member.account}, {"share_key", share_key(member.account, 3, 3)}});
  Account o = owner.open();
  EXPECT_TRUE(fetch_member_roster(o, org, member.account, member.identity)->share_keys.empty());
  service.control("share-keys", {{"account", member.account}, {"share_key", share_key(member.account, 1, 1)}});
  auto fetched = fetch_member_roster(o, org, member.account, member.identity);
  ASSERT_TRUE(fetched.ok());
  EXPECT_EQ(fetched->share_keys.at(1), share_agree_public(member.log.vault_key(1)));

  service.control("accounts", {{"account", member.account}, {"v1_auth_pub", std::string(42, 'A')}});
  EXPECT_EQ(fetch_member_roster(o, org, member.account, member.identity).error().display(),
            "Member " + member.account + " has no vault on the server.");
}

int share_key_puts(const AccountService& service) {
  int puts = 0;
  for (const auto& r : service.requests()) puts += r["path"] == "/v1/share-keys";
  return puts;
}

TEST_F(Teams, ShareKeyIsPublishedOncePerAccountAndKey) {
  Account a = owner.open();
  ASSERT_TRUE(publish_share_key(a).ok());
  ASSERT_TRUE(publish_share_key(a).ok());
  EXPECT_EQ(share_key_puts(service), 1);
  // The member can now trust it.
  Account m = member.open();
  EXPECT_EQ(fetch_member_roster(m, org, owner.account, owner.identity)->share_keys.count(1), 1u);

  // A vault reset: a new key under the same version number.
  VaultKeyMap reset;
  reset[1] = crypto::random_secret32();
  ASSERT_TRUE(save_vault_keys(a, reset).ok());
  ASSERT_TRUE(publish_share_key(a).ok());
  EXPECT_EQ(share_key_puts(service), 2);

  // Versions 1 and 3 held: only 3 is published.
  reset[3] = crypto::random_secret32();
  ASSERT_TRUE(save_vault_keys(a, reset).ok());
  ASSERT_TRUE(publish_share_key(a).ok());
  const Json last = Json::parse(service.requests().back()["body"].get<std::string>());
  EXPECT_EQ(last["version"], 3);

  // Another account signed in on the same folder publishes its own.
  Account other = owner.open();
  other.state.account_id = ulid('F');
  service.register_device(ulid('F'), owner.computer.device);
  VaultKeyMap theirs;
  theirs[1] = reset.at(3);
  ASSERT_TRUE(save_vault_keys(other, theirs).ok());
  ASSERT_TRUE(publish_share_key(other).ok());
  EXPECT_EQ(share_key_puts(service), 4);
}

TEST_F(Teams, RefusedPublicationLeavesNoMarker) {
  service.switches(json_literal(R"json({"refuse_share_key":true})json"));
  Account a = owner.open();
  auto published = publish_share_key(a);
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.error().api.code, "unavailable");
  EXPECT_FALSE(fs::exists(a.folder / "teams"));
  service.switches(Json::object());
  ASSERT_TRUE(publish_share_key(a).ok());
  ASSERT_TRUE(publish_share_key(a).ok());
  EXPECT_EQ(share_key_puts(service), 2);
}

// A saver killed at any moment leaves the last saved log or the one before
// it, never a part of one; leftover temporary files are never read.
TEST(TeamFiles, AKilledSaverLeavesAWholeLog) {
  tq::testing::TempDir dir;
  const std::string org = "01J000000000000000000000RG";
  TestMember owner{ulid('A')};
  OrgLog log(org);
  log.push(log.genesis(owner));
  for (int i = 0; i < 40; ++i) log.push(log.partition(owner, "01J" + std::string(21, '0') + std::to_string(10 + i)));
  for (useconds_t delay : {0u, 300u, 1500u}) {
    uint32_t acknowledged = 0;
    ASSERT_TRUE(tq::testing::run_killed_child<uint32_t>(
        [&](int fd) {
          for (uint32_t n = 1;; n = n % 40 + 1) {
            std::vector<OrgLogEntry> prefix(log.entries().begin(), log.entries().begin() + n);
            if (!save_team_file(dir.path(), org, prefix).ok()) ::_exit(3);
            if (::write(fd, &n, sizeof n) != sizeof n) ::_exit(4);
          }
        },
        [&](const uint32_t& n) { acknowledged = n; }, tq::testing::KillPlan{25, delay, true}));
    const std::vector<OrgLogEntry> cached = load_org_log_cache(dir.path(), org);
    ASSERT_FALSE(cached.empty());
    const uint32_t next = acknowledged % 40 + 1;
    EXPECT_TRUE(cached.size() == acknowledged || cached.size() == next) << cached.size() << " after " << acknowledged;
    OrgState state;
    for (const OrgLogEntry& e : cached) ASSERT_TRUE(replay_org_log(state, org, e, std::nullopt, false).ok());
  }
}

}  // namespace
}  // namespace tq::account::test
