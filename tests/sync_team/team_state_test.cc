// The team state kept between rounds and the pure rules around it: the
// removal watch and miss count files (damaged files read as empty, the
// compact sorted form, no file made for nothing), the removals an owner or
// admin still has to log, the removal watch's judgement and its next form,
// and the shared cursor's binding and restart.
#include <gtest/gtest.h>

#include "account/account.h"
#include "account/org_log_fixture.h"
#include "base/atomic_file.h"
#include "common/file_contents.h"
#include "common/temp_dir.h"
#include "sync_team/partition_keys.h"
#include "sync_team/shared_entries.h"
#include "sync_team/team_files.h"

namespace tq::sync_team::testing {
namespace {

namespace fs = std::filesystem;
using account::test::OrgLog;
using account::test::TestMember;
using account::test::ulid;
using Json = nlohmann::ordered_json;

// Has the form the file functions accept as an organisation id. It becomes part of the watch
// file's name and the first half of a cursor binding.
const std::string kOrg = "01J000000000000000000000RG";

// Opens an account on an empty temporary folder, with no service and no join, so these tests touch
// just the files under its teams folder.
class TeamFiles : public ::testing::Test {
 protected:
  account::Account open() { return std::move(account::Account::open(dir_.path()).value()); }
  // Creates the folder first, because a damaged file may be planted before a save has made it. A
  // failed assertion here returns from this helper alone; the calling test goes on.
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(base::write_file_atomic(path, text).ok());
  }
  tq::testing::TempDir dir_{"tq-team-files"};
};

TEST_F(TeamFiles, DamagedWatchFilesReadAsEmpty) {
  account::Account a = open();
  const fs::path path = team_state_path(a.folder, kOrg);
  EXPECT_EQ(path, a.folder / "teams" / (kOrg + ".removals.json"));
  // In order: a wrong top-level type, a missing removals field, removals as an array, cut-off
  // JSON, an empty file, and a version of 4294967296. That last number is 2^32, one more than 32
  // bits can hold; plain truncation would turn it into 0 and let the file pass as valid.
  for (const char* text : {"[]", "{\"P\":{\"pk_version\":1}}", "{\"P\":{\"pk_version\":1,\"removals\":[]}}", "{", "",
                           "{\"P\":{\"pk_version\":4294967296,\"removals\":{}}}"}) {
    write(path, text);
    EXPECT_TRUE(load_team_state(a, kOrg).empty()) << text;
  }
  // The id would climb out of the teams folder if it were joined to a path. Loading answers with
  // an empty result here, while saving under a malformed id reports an error.
  EXPECT_TRUE(load_team_state(a, "../../etc").empty());
}

TEST_F(TeamFiles, WatchesAreWrittenCompactInKeyOrderAndReadBack) {
  account::Account a = open();
  // Unlike the miss counts, an empty set of watches still creates its file.
  ASSERT_TRUE(save_team_state_for(a, kOrg, {}).ok());
  EXPECT_EQ(tq::testing::file_text(team_state_path(a.folder, kOrg)), "{}");
  RemovalWatches watches;
  // Z goes in before M, and B before A, so the sorted text below can't come from insertion order.
  watches["Z"] = state::RemovalWatch{2, {{"B", 7}, {"A", 0}}};
  watches["M"] = state::RemovalWatch{1, {}};
  ASSERT_TRUE(save_team_state_for(a, kOrg, watches).ok());
  EXPECT_EQ(tq::testing::file_text(team_state_path(a.folder, kOrg)),
            R"({"M":{"pk_version":1,"removals":{}},"Z":{"pk_version":2,"removals":{"A":0,"B":7}}})");
  EXPECT_EQ(load_team_state(a, kOrg), watches);
  EXPECT_FALSE(save_team_state_for(a, "not-an-org", watches).ok());
}

TEST_F(TeamFiles, OmittedCountsMakeNoFileForNothing) {
  account::Account a = open();
  const fs::path path = a.folder / "teams" / "omitted.json";
  // With no counts and no file yet, saving succeeds and leaves the disk alone.
  ASSERT_TRUE(save_omitted_teams(a, {}).ok());
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(save_omitted_teams(a, {{"P2", 1}, {"P1", 2}}).ok());
  EXPECT_EQ(tq::testing::file_text(path), R"({"P1":2,"P2":1})");
  EXPECT_EQ(load_omitted_teams(a), (OmittedCounts{{"P1", 2}, {"P2", 1}}));
  // Once the file exists, an empty set has to be written out. Skipping it as above would leave the
  // old counts of 1 and 2 to be read by the next round.
  ASSERT_TRUE(save_omitted_teams(a, {}).ok());
  EXPECT_EQ(tq::testing::file_text(path), "{}");
  // A count must be a non-negative whole number. One bad value empties the whole result, so a
  // partition just starts its count of misses again.
  for (const char* text : {"[1]", R"({"P":-1})", R"({"P":"1"})", R"({"P":1.5})", "nonsense"}) {
    write(path, text);
    EXPECT_TRUE(load_omitted_teams(a).empty()) << text;
  }
}

// An organisation with two owners (A, B), an admin (C), a member (D) and a
// partition P that D may write.
class PendingRemovals : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters for the replay: genesis comes first, members follow before they are
    // referred to, and the partition is logged before the grant on it. A signs each entry.
    log.push(log.genesis(a));
    log.push(log.member(a, b, "owner"));
    log.push(log.member(a, c, "admin"));
    log.push(log.member(a, d, "member"));
    log.push(log.partition(a, partition));
    log.push(log.grant(a, partition, d, "write"));
    ASSERT_TRUE(log.replay(state, {&a, &b, &c, &d}).ok());
  }
  // Builds the "removed" list in the shape of the service's organisation detail: one object with
  // an account field per id.
  static Json removed(std::initializer_list<std::string> who) {
    Json out = Json::array();
    for (const auto& w : who) out.push_back({{"account", w}});
    return out;
  }
  // Asks on behalf of one member over the same replayed state, so differing answers come from that
  // member's role.
  std::vector<PendingRemoval> pending(const TestMember& me, const Json& detail) {
    return list_pending_removals(state, me.account, detail);
  }

  TestMember a{ulid('A')}, b{ulid('B')}, c{ulid('C')}, d{ulid('D')};
  const std::string partition = ulid('P');
  OrgLog log;
  account::OrgState state;
};

TEST_F(PendingRemovals, OnlyOwnersAndAdminsSeeThemAndOwnersNeedAnotherOwner) {
  // X is not on the log at all, so there is nothing to remove and it is left out for each viewer.
  const Json detail = {{"removed", removed({b.account, d.account, ulid('X'), c.account})}};
  struct Case {
    const TestMember* me;
    std::vector<PendingRemoval> expected;
  };
  const std::vector<Case> cases = {
      {&a, {{b.account, std::nullopt}, {d.account, std::nullopt}, {c.account, std::nullopt}}},
      {&c, {{d.account, std::nullopt}}},  // an admin never removes an owner, nor itself
      {&d, {}},
  };
  for (const Case& k : cases) EXPECT_EQ(pending(*k.me, detail), k.expected) << k.me->account;
  // A "removed" value that is not a list yields no removals instead of an error.
  EXPECT_TRUE(pending(a, Json{{"removed", "all"}}).empty());
}

TEST_F(PendingRemovals, RevokedGrantsCountWhileTheLogStillGivesAccess) {
  const Json grants = Json::array({{{"account", d.account}, {"access", "revoked"}},
                                   {{"account", c.account}, {"access", "revoked"}},
                                   {{"account", a.account}, {"access", "write"}}});
  const Json detail = {{"partitions", Json::array({{{"id", partition}, {"grants", grants}}})}};
  // C's grant is not on the log (no access there), A's is not revoked.
  EXPECT_EQ(pending(a, detail), (std::vector<PendingRemoval>{{d.account, partition}}));
  Json both = detail;
  both["removed"] = removed({d.account});
  // Leaving the organisation already covers the partition, so D appears once, without a partition,
  // and not a second time for the revoked grant.
  EXPECT_EQ(pending(a, both), (std::vector<PendingRemoval>{{d.account, std::nullopt}}));
}

// The stored watch holds a position per member for one key version. A rotation is due when a
// watched member's current position is higher than the stored one.
TEST(RemovalWatch, ARemovalCountsOnlyForTheWatchedVersionAndKnownMembers) {
  const std::optional<state::RemovalWatch> watch = state::RemovalWatch{3, {{"A", 5}, {"B", 0}}};
  struct Case {
    std::optional<state::RemovalWatch> stored;
    int32_t version;
    RemovalPositions now;
    bool due;
  };
  const std::vector<Case> cases = {
      {watch, 3, {{"A", 5}, {"B", 0}}, false},
      {watch, 3, {{"A", 6}, {"B", 0}}, true},
      {watch, 3, {{"A", 5}, {"C", 9}}, false},  // C was not watched
      {watch, 4, {{"A", 9}}, false},            // another version
      {std::nullopt, 3, {{"A", 9}}, false},
      {watch, 3, {}, false},
  };
  for (const Case& k : cases) EXPECT_EQ(devices_removed_since_key(k.stored, k.version, k.now), k.due);
}

// Raising a position means treating that removal as dealt with, so it may happen just when this
// computer has made a new key version.
TEST(RemovalWatch, TheNextWatchNeverRaisesARecordedPosition) {
  const std::optional<state::RemovalWatch> watch = state::RemovalWatch{3, {{"A", 5}}};
  const RemovalPositions now = {{"A", 8}, {"C", 2}};
  // A stays at 5 although it now stands at 8; storing 8 would make the next comparison see no
  // change and the rotation would be lost. C is new to the watch and enters at its current 2.
  EXPECT_EQ(next_removal_watch(watch, 3, now, false), (state::RemovalWatch{3, {{"A", 5}, {"C", 2}}}));
  // A version made here starts afresh; one another writer made keeps what
  // this computer had not acted on yet.
  EXPECT_EQ(next_removal_watch(watch, 4, now, true), (state::RemovalWatch{4, {{"A", 8}, {"C", 2}}}));
  // With A kept at 5, the next check for version 4 compares 8 with 5 and finds a rotation due.
  EXPECT_EQ(next_removal_watch(watch, 4, now, false), (state::RemovalWatch{4, {{"A", 5}, {"C", 2}}}));
  // Without a stored watch there is nothing to hold back, so the current positions are taken as
  // they are.
  EXPECT_EQ(next_removal_watch(std::nullopt, 1, now, false), (state::RemovalWatch{1, now}));
}

TEST(SharedCursor, ACursorOfAnotherBindingIsNeverReused) {
  state::SharedMeta meta;
  meta.seeded = true;
  meta.cursor = state::SyncCursorMeta{};
  // The binding is the organisation id and the partition id joined by a slash; a cursor is reused
  // just when both parts match.
  meta.cursor->account_id = kOrg + "/" + ulid('P');
  meta.cursor->seq = 7;
  auto [same, seeded] = shared_cursor_for(meta, kOrg, ulid('P'));
  EXPECT_EQ(same.seq, 7);
  EXPECT_TRUE(seeded);
  // One pair differs in the partition alone and the other in the organisation alone, so matching
  // half of the binding isn't enough.
  for (const auto& [org, partition] : {std::pair{kOrg, ulid('Q')}, std::pair{ulid('G'), ulid('P')}}) {
    auto [fresh, flag] = shared_cursor_for(meta, org, partition);
    EXPECT_EQ(fresh.seq, 0);
    EXPECT_EQ(fresh.account_id, org + "/" + partition);
    EXPECT_EQ(fresh.hash, std::string(43, 'A'));
    // The flag belongs to the partition's metadata and not to the cursor, so it survives when the
    // cursor is replaced. With no metadata at all, as checked last, it is false.
    EXPECT_TRUE(flag);
  }
  EXPECT_FALSE(shared_cursor_for(std::nullopt, kOrg, ulid('P')).second);
}

TEST(SharedCursor, ARestartRetiresTheFirstHashKeepingTheNewest32) {
  state::SyncCursorMeta cursor;
  cursor.account_id = "binding";
  cursor.seq = 9;
  cursor.first_hash = "first-33";
  cursor.roster_seq = 12;
  cursor.min_first_roster = 4;
  cursor.author_roster = {{"A", 3}};
  // Fills the list to its limit of 32 with first-1 to first-32, so retiring first-33 has to push
  // one out.
  for (int i = 1; i <= 32; ++i) cursor.retired_first.push_back("first-" + std::to_string(i));
  // Returns a new cursor and leaves its input unchanged, which the last checks depend on when they
  // restart the same cursor again.
  const state::SyncCursorMeta next = restart_shared_cursor(cursor);
  EXPECT_EQ(next.account_id, "binding");
  EXPECT_EQ(next.seq, 0);
  EXPECT_EQ(next.hash, std::string(43, 'A'));
  EXPECT_TRUE(next.first_hash.empty());
  EXPECT_TRUE(next.author_roster.empty());
  EXPECT_EQ(next.roster_seq, 0);
  // The old roster position, 12, replaces the former minimum of 4, while the position itself goes
  // back to 0. The log is read again from the start, but the restarted cursor still remembers how
  // far the roster had been seen.
  EXPECT_EQ(next.min_first_roster, 12);
  ASSERT_EQ(next.retired_first.size(), 32u);
  // The oldest entry, first-1, is dropped and first-33 goes to the end: 32 + 1 - 1 = 32.
  EXPECT_EQ(next.retired_first.front(), "first-2");
  EXPECT_EQ(next.retired_first.back(), "first-33");
  // A hash already retired is not listed twice.
  cursor.first_hash = "first-5";
  EXPECT_EQ(restart_shared_cursor(cursor).retired_first.size(), 32u);
  // Since first-5 is already in the list, nothing is added and so nothing is pushed out; first-1
  // stays at the front.
  EXPECT_EQ(restart_shared_cursor(cursor).retired_first.front(), "first-1");
}

}  // namespace
}  // namespace tq::sync_team::testing
