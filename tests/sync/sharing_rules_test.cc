// Turning sync on for a store that already holds memories, rebuilding its
// journal, and the sharing rules of partitions, on real store folders.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/sync_store_access.h"
#include "sync/apply_ops.h"
#include "sync/partition_sharing.h"
#include "sync/sync_enable.h"
#include "sync/sync_pair.h"

namespace tq::sync {
namespace {

using engine::testing::MemoryDraft;
using engine::testing::plain_memory;
using testing::key_n;
using testing::StoreHand;

// Milliseconds, like the journal's times. The stores' manual clock starts here, so every other
// moment can be written as an offset from it.
constexpr uint64_t kNow = 1'800'000'000'000;
// 30 days × 86,400,000 ms per day. The reseed test below places forgets exactly on this age and
// one millisecond inside it.
constexpr uint64_t kThirtyDaysMs = 2'592'000'000;

// Turns the journal into one short string per line, in journal order, so a single comparison
// checks which keys were journaled, how often and in what sequence. Partition lines get "p:" and
// lines of every other kind get "o:".
std::vector<std::string> journaled(StoreHand hand) {
  std::vector<std::string> out;
  for (const JournalLine& line : hand.journal_lines())
    out.push_back(std::string(line.k == records::JournalKind::kPartition ? "p:" : "o:") + line.id);
  return out;
}
// o() and p() build the expected strings in the same form that journaled() produces, so the two
// formats have to change together.
std::string o(uint64_t n) { return "o:" + key_n(n).to_string(); }
std::string p(uint64_t n) { return "p:" + key_n(n).to_string(); }

// A store folder that has never had sync on, opened with the sync opener.
class TurningSyncOn : public ::testing::Test {
 protected:
  // The clock is set before the store opens, because open() hands it to the sync state. A failed
  // assertion here keeps the test body from running with a null store.
  void SetUp() override {
    clock_.set(kNow);
    store_ = open();
    ASSERT_TRUE(store_);
  }
  // Opens the same folder on each call, so a test can close the store and come back to what was
  // saved. The sync opener only makes sync possible: a new store still reports sync as off until
  // ensure_sync or ensure_sync_seeded_after_pull runs.
  std::unique_ptr<engine::Store> open() {
    engine::StoreEnvironment env = engine::default_environment();
    env.open_sync_state = sync_state_opener(clock_.clock());
    return engine::testing::open_or_die(dir_.path(), engine::testing::fixed_embedder(), env);
  }
  StoreHand hand() { return StoreHand{*store_}; }

  // Members are destroyed in reverse order, so the store closes before its folder is removed and
  // before the clock it was opened with goes away. Keep store_ last.
  testing::ManualClock clock_;
  testing::TempDir dir_;
  std::unique_ptr<engine::Store> store_;
};

// Partitions are written 900 before 800 and memories 3 before 1, so the expected order can only
// come from sorting by key. Memory 2 carries provenance and memory 4 ends as a tombstone. That
// leaves two partitions and two memories, hence the count of 4.
TEST_F(TurningSyncOn, SeedsPartitionsThenMemoriesInKeyOrderAndNeverConnectorContent) {
  hand().partition(900, "work", false, false);
  hand().partition(800, "home", false, false);
  hand().memory(3, plain_memory(3), false);
  hand().memory(1, plain_memory(1), false);
  MemoryDraft piece = plain_memory(2);
  piece.provenance = engine::ChunkProvenance{"notes", "file:///a.md"};
  hand().memory(2, piece, false);
  hand().memory(4, plain_memory(4), false);
  hand().commit(store::record_type::kMemory, key_n(4), engine::testing::tombstone_body(kNow));
  ASSERT_FALSE(sync_enabled(*store_));

  auto seeded = ensure_sync(*store_, false, clock_.clock());
  ASSERT_TRUE(seeded.ok()) << seeded.error().to_string();
  EXPECT_EQ(*seeded, 4u);
  EXPECT_TRUE(sync_enabled(*store_));
  EXPECT_EQ(journaled(hand()), (std::vector<std::string>{p(800), p(900), o(1), o(3)}))
      << "a forgotten memory is not seeded when sync is first turned on";
  EXPECT_TRUE(hand().state().meta.local_only.empty()) << "without a scope file every partition syncs";

  // A second call finds sync already on with no reseed asked for: it reports 0 seeds and leaves
  // the journal at its four lines, so callers may repeat it.
  auto again = ensure_sync(*store_, false, clock_.clock());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(hand().journal_lines().size(), 4u);

  // Sync stays on across a reopen, with the same journal.
  store_.reset();
  // The old store was released first, so this open reads the state back from the folder instead of
  // sharing it with a live store.
  store_ = open();
  ASSERT_TRUE(store_);
  EXPECT_TRUE(sync_enabled(*store_));
  EXPECT_EQ(hand().journal_lines().size(), 4u);
}

// A reseed journals records this computer mostly repeats: a stamp of now
// would beat a newer change another computer has not uploaded yet.
TEST_F(TurningSyncOn, AReseedStampsEachKeyJustAboveItsRecordedTimeAndOnlyANewKeyWithNow) {
  // The timeline: partition 900 and memory 1 are seeded at kNow, memory 1 changes at kNow +
  // 60,000, and memory 2 is committed without a journal line at kNow + 120,000. The reseed runs at
  // kNow + 3,600,000.
  hand().partition(900, "work", false, false);
  hand().memory(1, plain_memory(1), false);
  ASSERT_TRUE(ensure_sync(*store_, false, clock_.clock()).ok());
  clock_.set(kNow + 60'000);
  hand().memory(1, plain_memory(1));
  clock_.set(kNow + 120'000);
  hand().memory(2, plain_memory(2), false);  // committed, then a crash before its journal line
  std::map<std::string, uint64_t> recorded;
  // Lines are read oldest first and later ones overwrite earlier ones, so the map ends with the
  // last time of each key. For memory 1 that is its change, not its seed. The size of 2 confirms
  // that memory 2 has no line yet.
  for (const JournalLine& line : hand().journal_lines()) recorded[line.id] = line.t;
  ASSERT_EQ(recorded.size(), 2u);

  clock_.set(kNow + 3'600'000);
  // The flag is raised by hand to stand for a state that lost its journal's reliability. The next
  // ensure_sync is what acts on it.
  hand().state().needs_reseed = true;
  ASSERT_TRUE(ensure_sync(*store_, true, clock_.clock()).ok());
  std::map<std::string, uint64_t> reseeded;
  for (const JournalLine& line : hand().journal_lines()) reseeded[line.id] = line.t;
  // One above: a change committed here whose line was lost beats the copy
  // other computers hold at the recorded time.
  EXPECT_EQ(reseeded[key_n(900).to_string()], recorded[key_n(900).to_string()] + 1);
  EXPECT_EQ(reseeded[key_n(1).to_string()], recorded[key_n(1).to_string()] + 1) << "the time of its last change";
  EXPECT_GE(reseeded[key_n(2).to_string()], kNow + 3'600'000) << "never journaled: a fresh stamp";

  // The clock isn't moved after the reseed, so the strictly greater time has to come from stamping
  // above the times already given out, not from time passing.
  hand().memory(3, plain_memory(3));
  EXPECT_GT(hand().journal_lines().back().t, reseeded[key_n(2).to_string()]) << "later changes stamp as before";
}

// Turned on by a round before its pull, the state seeds once the pull has
// applied the log: what the pull recorded a time for is the log's state
// already, and a line stamped now would beat newer changes with it.
TEST_F(TurningSyncOn, TheSeedingAfterAPullLeavesOutWhatThePullBroughtAndKeepsChangesMadeMeanwhile) {
  hand().partition(900, "work", false, false);
  hand().memory(1, plain_memory(1), false);
  hand().memory(2, plain_memory(2), false);
  // Sync is turned on with the seeding put off: the journal stays empty and the reseed flag stays
  // up until a later ensure_sync does the work.
  ASSERT_TRUE(ensure_sync_seeded_after_pull(*store_, clock_.clock()).ok());
  EXPECT_TRUE(journaled(hand()).empty());
  EXPECT_TRUE(sync_needs_reseed(*store_));

  // What the pull applied, at the log's times; a change made here meanwhile.
  record_sync_time(*store_, SyncTimeKind::kPartition, key_n(900).to_string(), kNow - 5'000);
  record_sync_time(*store_, SyncTimeKind::kMemory, key_n(1).to_string(), kNow - 4'000);
  clock_.set(kNow + 1'000);
  hand().memory(3, plain_memory(3));

  clock_.set(kNow + 2'000);
  auto seeded = ensure_sync(*store_, true, clock_.clock());
  ASSERT_TRUE(seeded.ok()) << seeded.error().to_string();
  // Only memory 2 is seeded. Partition 900 and memory 1 have times recorded by the pull, and
  // memory 3 already has its own line from the change made meanwhile. That line keeps its place,
  // and the seed is appended after it.
  EXPECT_EQ(*seeded, 1u);
  EXPECT_EQ(journaled(hand()), (std::vector<std::string>{o(3), o(2)}));
  EXPECT_FALSE(sync_needs_reseed(*store_));
}

// The scope file must be in the folder before sync is first turned on, since that is when it is
// read. With "unknown" set, its empty local_only list doesn't mean that everything syncs: both the
// default partition and 900 are held back.
TEST_F(TurningSyncOn, AScopeThatSaysUnknownKeepsEveryPartitionHere) {
  hand().partition(900, "work", false, false);
  testing::write_text(dir_.path() / "sync_scope.json", R"({"local_only":[],"shared":{},"unshared":[],"unknown":true})");
  ASSERT_TRUE(ensure_sync(*store_, false, clock_.clock()).ok());
  EXPECT_EQ(hand().state().meta.local_only,
            (std::set<std::string>{std::string(kDefaultPartitionId), key_n(900).to_string()}));
  EXPECT_FALSE(hand().state().keep_local_once);
  EXPECT_EQ(journaled(hand()), (std::vector<std::string>{p(900)})) << "journaled, yet never uploaded";
  // No partition is named, so this asks for the personal stream, from sequence 0. The journal has
  // a line for partition 900, but the batch leaves it out because the partition is local-only.
  auto pending = pending_sync_batch(*store_, std::nullopt, 0, 2000);
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(pending->ops.empty());
}

// Both helpers go through the fixture's current store at each call. A reference kept from store()
// would dangle once here_ is reset, so tests that reopen must call them again.
class Sharing : public testing::SyncPair {
 protected:
  StoreHand s() { return here(); }
  engine::Store& store() { return *here_; }
};

TEST_F(Sharing, AReseedKeepsWhatSharedStreamsStillNeedAndSeedsRecentForgets) {
  s().partition(900, "a", false, false);
  s().partition(901, "b", false, false);
  ASSERT_TRUE(share_partition(store(), key_n(900).to_string(), "01JORG00000000000000000000").ok());
  ASSERT_TRUE(share_partition(store(), key_n(901).to_string(), "01JORG00000000000000000000").ok());
  for (uint64_t n = 1; n <= 30; ++n) s().journal(engine::JournalKind::Memory, 500 + n);
  // The shared streams have reached 10 and 25, the personal one 30. The personal position alone
  // would let all thirty lines go, but partition 900's stream still needs everything after 10, so
  // the first line kept is 11.
  ASSERT_TRUE(ack_sync_upload(store(), key_n(900).to_string(), 10).ok());
  ASSERT_TRUE(ack_sync_upload(store(), key_n(901).to_string(), 25).ok());
  ASSERT_TRUE(ack_sync_upload(store(), std::nullopt, 30).ok());

  s().memory(1, plain_memory(1), false);
  s().memory(2, plain_memory(2), false);
  s().memory(3, plain_memory(3), false);
  // Memory 1 was forgotten exactly 30 days before kNow and falls out. Memory 2 is one millisecond
  // younger and stays in. Memory 3 is 60 days old, but the last argument keeps its content, so age
  // doesn't exclude it.
  s().forget(1, kNow - kThirtyDaysMs, false);
  s().forget(2, kNow - kThirtyDaysMs + 1, false);
  s().forget(3, kNow - 2 * kThirtyDaysMs, true);
  s().state().needs_reseed = true;

  auto seeded = ensure_sync(store(), true);
  ASSERT_TRUE(seeded.ok()) << seeded.error().to_string();
  EXPECT_FALSE(sync_needs_reseed(store()));
  const std::vector<JournalLine> lines = s().journal_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().s, 11u) << "lines up to the lowest shared acknowledgement are dropped";
  std::vector<std::string> seeds;
  // The three forgets take the sequence numbers after the first thirty, so anything above 33 was
  // written by the reseed itself.
  for (const JournalLine& line : lines)
    if (line.s > 33) seeds.push_back(std::string(line.k == records::JournalKind::kPartition ? "p:" : "o:") + line.id);
  EXPECT_EQ(seeds, (std::vector<std::string>{p(900), p(901), o(2), o(3)}))
      << "a stub forgotten exactly 30 days ago stays out; one with its content kept is seeded";
  EXPECT_EQ(*seeded, 4u);
}

// Memory 3 is written before memory 1 to show that the release journals in key order. The
// partition's line comes first, ahead of the memories that belong to it. Repeating either setting
// changes nothing and adds no lines.
TEST_F(Sharing, LettingAPartitionOutOfLocalOnlyJournalsItThenItsMemories) {
  s().partition(900, "work", false, false);
  for (uint64_t n : {3, 1}) {
    MemoryDraft draft = plain_memory(n);
    draft.partition = key_n(900);
    s().memory(n, draft, false);
  }
  s().memory(5, plain_memory(5), false);
  ASSERT_TRUE(set_partition_local_only(store(), key_n(900), true).ok());
  ASSERT_TRUE(set_partition_local_only(store(), key_n(900), true).ok());
  EXPECT_TRUE(s().journal_lines().empty()) << "making a partition local journals nothing";
  EXPECT_EQ(local_only_partitions(store()), (std::vector<ObjectKey>{key_n(900)}));

  ASSERT_TRUE(set_partition_local_only(store(), key_n(900), false).ok());
  EXPECT_EQ(journaled(s()), (std::vector<std::string>{p(900), o(1), o(3)}));
  ASSERT_TRUE(set_partition_local_only(store(), key_n(900), false).ok());
  EXPECT_EQ(s().journal_lines().size(), 3u) << "a partition that already syncs journals nothing";

  // A default-constructed key stands for the default partition. Letting it out journals only
  // memory 5, the one drafted without a partition, so the journal grows from three lines to four.
  ASSERT_TRUE(set_partition_local_only(store(), ObjectKey(), true).ok());
  ASSERT_TRUE(set_partition_local_only(store(), ObjectKey(), false).ok());
  EXPECT_EQ(journaled(s()).back(), o(5)) << "the default partition has no partition line";
  EXPECT_EQ(journaled(s()).size(), 4u);
}

// The cases run in order against one store and build on each other: unsharing is tried while the
// team partition is still unshared, then it is shared, and the last two cases need that share in
// place.
TEST_F(Sharing, TheRulesOfSharingAndUnsharing) {
  s().partition(900, "team", false, false);
  s().partition(901, "mine", false, false);
  MemoryDraft draft = plain_memory(1);
  draft.partition = key_n(900);
  s().memory(1, draft, false);
  ASSERT_TRUE(set_partition_local_only(store(), key_n(901), true).ok());
  const std::string team = key_n(900).to_string();
  const std::string org = "01JORG00000000000000000000";

  struct Case {
    const char* name;
    std::string partition;
    std::optional<std::string> org;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {"a malformed id", "not-a-ulid", org, "corrupt: sync op names a malformed key"},
      {"the default partition", std::string(kDefaultPartitionId), org,
       "config error: the default partition can't be shared"},
      {"a local-only partition", key_n(901).to_string(), org, "config error: a local-only partition can't be shared"},
      {"unsharing a local-only partition", key_n(901).to_string(), std::nullopt,
       "config error: a local-only partition can't be shared"},
      {"unsharing one that is not shared", team, std::nullopt, ""},
      {"sharing", team, org, ""},
      {"again with the same organisation", team, org, ""},
      {"with another organisation", team, "01JOTHER000000000000000000",
       "config error: that partition is already shared with another organization"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = share_partition(store(), c.partition, c.org);
    EXPECT_EQ(got.ok() ? "" : got.error().to_string(), c.error);
  }
  // Sharing journals nothing, although the partition already holds a memory. Refused calls leave
  // no lines either, and the failed attempt with another organisation leaves the first one in
  // place.
  EXPECT_TRUE(s().journal_lines().empty());
  EXPECT_EQ(s().state().meta.shared.at(team).org_id, org);

  ASSERT_TRUE(share_partition(store(), team, std::nullopt).ok());
  EXPECT_TRUE(is_partition_unshared(store(), team));
  EXPECT_FALSE(s().state().meta.shared.contains(team));
  EXPECT_EQ(journaled(s()), (std::vector<std::string>{p(900), o(1)})) << "it travels in the personal stream again";
  ASSERT_TRUE(share_partition(store(), team, org).ok());
  EXPECT_FALSE(is_partition_unshared(store(), team));
  // Unsharing journaled two lines, the partition and its memory. Sharing again sets the
  // acknowledgement to 2, the last sequence so far, so those lines aren't sent a second time in
  // the shared stream.
  EXPECT_EQ(s().state().meta.shared.at(team).acked, 2u) << "its stream starts after the lines already journaled";

  // Cursors of shared partitions only; seeded stays once set.
  state::SyncCursorMeta cursor;
  cursor.seq = 4;
  ASSERT_TRUE(set_shared_cursor(store(), team, cursor, true).ok());
  // Passing false doesn't clear a seeded mark set earlier. Only reset_shared_cursor takes it back,
  // and it stores the cursor it is given, which is why sequence 4 is still there after the reopen
  // below.
  ASSERT_TRUE(set_shared_cursor(store(), team, cursor, false).ok());
  EXPECT_TRUE(s().state().meta.shared.at(team).seeded);
  ASSERT_TRUE(reset_shared_cursor(store(), team, cursor).ok());
  EXPECT_FALSE(s().state().meta.shared.at(team).seeded);
  auto not_shared = set_shared_cursor(store(), key_n(901).to_string(), cursor, true);
  ASSERT_FALSE(not_shared.ok());
  EXPECT_EQ(not_shared.error().to_string(), "config error: that partition isn't shared");

  // What is saved is what a reopen finds.
  here_.reset();
  here_ = open(here_dir_.path());
  ASSERT_TRUE(here_);
  EXPECT_EQ(s().state().meta.shared.at(team).cursor->seq, 4);
  EXPECT_TRUE(s().state().meta.local_only.contains(key_n(901).to_string()));
}

// This store is opened without the sync opener. Calls that would change local-only or sharing
// state are refused with one common error, the queries answer empty or false, and
// set_shared_read_only succeeds even so.
TEST(SharingSyncOff, RefusedWithSyncOff) {
  testing::TempDir dir;
  auto store = engine::testing::open_or_die(dir.path());
  ASSERT_TRUE(store);
  const std::string off = "config error: sync is not enabled for this store";
  auto local = set_partition_local_only(*store, key_n(1), true);
  ASSERT_FALSE(local.ok());
  EXPECT_EQ(local.error().to_string(), off);
  auto share = share_partition(*store, key_n(1).to_string(), "01JORG00000000000000000000");
  ASSERT_FALSE(share.ok());
  EXPECT_EQ(share.error().to_string(), off);
  EXPECT_TRUE(local_only_partitions(*store).empty());
  EXPECT_TRUE(set_shared_read_only(*store, key_n(1).to_string(), true).ok());
  EXPECT_FALSE(is_partition_unshared(*store, key_n(1).to_string()));
}

}  // namespace
}  // namespace tq::sync
