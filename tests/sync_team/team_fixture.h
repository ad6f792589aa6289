// Two accounts of one organisation against the loopback account service:
// an owner and a member, each with its own computer (account folder, device
// keys, vault key 1) and its own store with sync on behind a SharedStore,
// opened through the real store open with the sync state and one test
// clock. The owner writes the organisation log; both are listed as active
// members of it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "account/account_service.h"
#include "engine/store_test_peer.h"
#include "account/org_log_fixture.h"
#include "account/teams_folder.h"
#include "engine/shared_store.h"
#include "sync/sync_pair.h"
#include "sync_team/team_round.h"

namespace tq::sync_team::testing {

using account::test::AccountService;
using account::test::MemberAccount;
using account::test::ulid;
using Json = nlohmann::ordered_json;

struct TeamComputer {
  explicit TeamComputer(std::string id) : member(std::move(id)) {}

  void open_store(const sync::testing::ManualClock& clock,
                  std::shared_ptr<sync::testing::FlakyEmbedder> embedder) {
    ASSERT_TRUE(sync::new_sync_state(store_dir.path(), store::FileSystem::real(), clock.clock()).ok());
    engine::StoreEnvironment env = engine::default_environment();
    env.open_sync_state = sync::sync_state_opener(clock.clock());
    shared = std::make_unique<engine::SharedStore>(
        engine::testing::open_or_die(store_dir.path(), std::move(embedder), env), false);
  }
  engine::HeldStoreGuard hold() { return shared->blocking_write_as(engine::HolderKind::sync()); }
  template <typename Fn>
  void with_hand(Fn fn) {
    engine::HeldStoreGuard held = hold();
    fn(sync::testing::StoreHand{*held});
  }
  bool live(uint64_t n) {
    engine::HeldStoreGuard held = hold();
    return sync::testing::StoreHand{*held}.live(n);
  }
  bool known(uint64_t n) {
    engine::HeldStoreGuard held = hold();
    return engine::StoreTestPeer(*held).key_index().get(engine::testing::key_n(n)).has_value();
  }
  account::Account open() const { return member.open(); }
  const std::string& id() const { return member.account; }

  MemberAccount member;
  sync::testing::TempDir store_dir;
  std::unique_ptr<engine::SharedStore> shared;
};

class TeamPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(service.base().empty());
    clock.set(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()));
    for (TeamComputer* c : {&owner, &member}) {
      c->member.join(service);
      c->open_store(clock, c == &member ? member_embedder : embedder);
      service.control("memberships", {{"account", c->id()},
                                      {"org", {{"id", org},
                                               {"name", "Team"},
                                               {"role", c == &owner ? "owner" : "member"},
                                               {"state", "active"},
                                               {"readable", true},
                                               {"active", true}}}});
    }
    owner_writes("genesis", account::genesis_entry_payload(owner.id(), owner.member.identity));
    owner_writes("member", account::member_entry_payload(member.id(), "member", member.member.identity));
  }

  // The owner appends an entry after the log it has verified.
  void owner_writes(const std::string& kind, const std::string& payload) {
    account::Account a = owner.open();
    account::OrgContext context;
    account::OrgState state;
    if (std::filesystem::exists(account::teams_file_path(a.folder, org))) {
      auto fetched = account::fetch_org_log(a, org, context);
      ASSERT_TRUE(fetched.ok()) << fetched.error().display();
      state = std::move(fetched).value();
    }
    auto appended = account::append_org_log(a, org, state, kind, payload);
    ASSERT_TRUE(appended.ok()) << appended.error().display();
  }

  engine::testing::MemoryDraft memory_in(uint64_t n, std::string text) const {
    engine::testing::MemoryDraft draft;
    draft.text = std::move(text);
    draft.embedding = engine::testing::vector_for(n);
    draft.partition = engine::testing::key_n(partition_n);
    return draft;
  }

  state::TeamReport round(TeamComputer& who) {
    account::Account a = who.open();
    auto report = sync_teams(a, *who.shared);
    EXPECT_TRUE(report.ok()) << report.error().display();
    return report.ok() ? *report : state::TeamReport{};
  }

  // The owner's partition with one memory, shared with the organisation,
  // and the member given write access to it.
  void share_with_member() {
    owner.with_hand([&](sync::testing::StoreHand hand) {
      hand.partition(partition_n, "shared notes");
      hand.memory(1, memory_in(1, "the release checklist lives in the wiki"));
    });
    account::Account a = owner.open();
    auto shared = share_partition(a, *owner.shared, org, "shared notes", "shared notes");
    ASSERT_TRUE(shared.ok()) << shared.error().display();
    owner_writes("grant", partition + " " + member.id() + " write");
  }

  // `who` adds a second computer and removes it again, on the service's
  // copy of its roster log too.
  void add_and_remove_a_computer(TeamComputer& who) {
    account::test::TestDevice spare;
    account::test::RosterLog& log = who.member.log;
    log.push(log.add(who.member.computer.device, spare, 1));
    log.push(log.remove(who.member.computer.device, spare, 1));
    for (size_t i = 1; i < log.entries().size(); ++i) service.append_roster(who.id(), log.entries()[i]);
  }

  std::set<std::string> wrapped_accounts(int pk_version) {
    std::set<std::string> out;
    const Json state = team_state();
    for (const Json& w : state["wraps"][org + "/" + partition]) {
      if (w["pk_version"] == pk_version) out.insert(w["account"].get<std::string>());
    }
    return out;
  }

  Json team_state() const { return service.read("team"); }
  Json shared_log() const { return team_state()["logs"][org + "/" + partition]; }

  AccountService service;
  sync::testing::ManualClock clock;
  std::shared_ptr<sync::testing::FlakyEmbedder> embedder = std::make_shared<sync::testing::FlakyEmbedder>();
  // The member's model; a fixture may give it another one, so that applied
  // memories are embedded again there.
  std::shared_ptr<sync::testing::FlakyEmbedder> member_embedder = embedder;
  TeamComputer owner{ulid('A')}, member{ulid('B')};
  const std::string org = "01J000000000000000000000RG";
  const uint64_t partition_n = 100;
  const std::string partition = engine::testing::key_n(100).to_string();
};

}  // namespace tq::sync_team::testing
