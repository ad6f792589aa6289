// The journal through the real store: lines stamped by the hybrid clock,
// acknowledgements that compact it, restarts, and the damage an open mends.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sync/journal_file.h"
#include "sync/outgoing_ops.h"
#include "sync/synced_store.h"
#include "sync/sync_keys.h"
#include "sync/sync_state.h"
#include "sync/sync_store.h"

namespace tq::sync {
namespace {

using engine::JournalKind;
using engine::StoreTestPeer;
using testing::ManualClock;
using testing::LogCapture;
using testing::read_text;
using testing::write_text;
using testing::key_n;
using testing::SyncedStore;
namespace fs = std::filesystem;

using SyncJournal = SyncedStore;

TEST_F(SyncJournal, StoreChangesAreJournaledUnderTheSyncLockWithoutDeadlock) {
  auto store = open_store();
  ASSERT_TRUE(store);
  engine::testing::remember_range(*store, 1, 2);
  // A real write operation calls journal_op while the engine holds the sync
  // lock; a state that locked again would hang here.
  auto set = store->set_authoritative(key_n(1), true);
  ASSERT_TRUE(set.ok()) << set.error().to_string();
  ASSERT_TRUE(*set);
  // While this is set, a change still goes through but adds no line: key 2 is changed below, yet
  // the journal keeps one line and next_seq stays at 2. Without it, an operation that came in
  // through sync would be journaled like a local change.
  StoreTestPeer(*store).set_applying_synced_operations(true);
  ASSERT_TRUE(store->set_authoritative(key_n(2), true).ok());
  StoreTestPeer(*store).set_applying_synced_operations(false);

  auto journal = lines();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].s, 1u);
  EXPECT_EQ(journal[0].k, records::JournalKind::kMemory);
  EXPECT_EQ(journal[0].id, key_n(1).to_string());
  EXPECT_EQ(journal[0].t, 1'000'000u);
  // next_seq is the number the next line will get, while the head is the last number given out, so
  // they differ by one.
  EXPECT_EQ(seen(*store).next_seq, 2u);
  EXPECT_EQ(journal_head_seq(*store), 1u);
}

TEST_F(SyncJournal, AcknowledgedLinesLeaveAndSequenceNumbersCarryOn) {
  {
    auto store = open_store();
    ASSERT_TRUE(store);
    for (uint64_t n = 1; n <= 5; ++n) StoreTestPeer(*store).journal_op(JournalKind::Memory, key_n(n));
    ASSERT_TRUE(ack_sync_upload(*store, std::nullopt, 5).ok());
    EXPECT_TRUE(lines().empty());
    // The number comes from the state and not from the last line of the file, which is empty by
    // now. Starting over at 1 would put new changes below what is already acknowledged.
    StoreTestPeer(*store).journal_op(JournalKind::Memory, key_n(6));
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].s, 6u);
    // Leaves the file empty at close, so the 7 expected after the reopen cannot come from a
    // remaining line.
    ASSERT_TRUE(ack_sync_upload(*store, std::nullopt, 6).ok());
  }
  auto store = open_store();
  ASSERT_TRUE(store);
  EXPECT_FALSE(seen(*store).needs_reseed) << "a clean close is not an unclean exit";
  StoreTestPeer(*store).journal_op(JournalKind::Partition, key_n(7));
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].s, 7u);
  EXPECT_EQ(lines()[0].k, records::JournalKind::kPartition);
  // A partition change records its time in partition_t, under the key's text, and the time is the
  // same one its line carries.
  EXPECT_EQ(seen(*store).meta.partition_t.at(key_n(7).to_string()), lines()[0].t);
}

// The file keeps acknowledged lines until they are as many as the lines
// still owed, and a store opened on such a file sends none of them again.
TEST_F(SyncJournal, AcknowledgedLinesStayInTheFileUntilTheyAreHalfOfItAndAreNotSentAgain) {
  {
    auto store = open_store();
    ASSERT_TRUE(store);
    for (uint64_t n = 1; n <= 10; ++n) StoreTestPeer(*store).journal_op(JournalKind::Memory, key_n(n));
    ASSERT_TRUE(ack_sync_upload(*store, std::nullopt, 3).ok());
    EXPECT_EQ(lines().size(), 10u) << "three acknowledged lines against seven owed";
  }
  {
    auto store = open_store();
    ASSERT_TRUE(store);
    EXPECT_FALSE(seen(*store).needs_reseed);
    EXPECT_EQ(seen(*store).meta.personal_acked, 3u);
    auto pending = pending_sync_batch(*store, std::nullopt, 0, 2);
    ASSERT_TRUE(pending.ok()) << pending.error().to_string();
    EXPECT_EQ(pending->upto, 5u) << "the first two owed lines, 4 and 5";
    EXPECT_TRUE(pending->more);
    // Four acknowledged lines against six owed is still less than half, so the file is left alone.
    // The next acknowledgement makes it five against five.
    ASSERT_TRUE(ack_sync_upload(*store, std::nullopt, 4).ok());
    EXPECT_EQ(lines().size(), 10u);
    ASSERT_TRUE(ack_sync_upload(*store, std::nullopt, 5).ok());
    const std::vector<JournalLine> left = lines();
    ASSERT_EQ(left.size(), 5u) << "five acknowledged against five owed: rewritten";
    EXPECT_EQ(left.front().s, 6u);
    StoreTestPeer(*store).journal_op(JournalKind::Memory, key_n(11));
    ASSERT_TRUE(ack_sync_upload(*store, std::nullopt, 11).ok());
    EXPECT_TRUE(lines().empty());
  }
}

TEST_F(SyncJournal, ASharedPartitionHoldsLinesUntilItAcknowledgesToo) {
  auto store = open_store();
  ASSERT_TRUE(store);
  const std::string partition = key_n(900).to_string();
  // The callback gets the engine's base type, and the reference cast throws if the store holds
  // another kind of state. Indexing the map creates the entry, so from here on the partition is a
  // second reader of the journal with nothing acknowledged yet.
  store->with_sync_state([&](engine::SyncState& s) {
    dynamic_cast<JournalSyncState&>(s).meta.shared[partition].org_id = "org";
  });
  for (uint64_t n = 1; n <= 10; ++n) StoreTestPeer(*store).journal_op(JournalKind::Memory, key_n(n));
  // A line may leave only when the personal stream and the shared partition have both acknowledged
  // it. The personal side is at 10 and the partition at its start, so all ten lines stay; dropping
  // them now would lose what the partition still has to send.
  ASSERT_TRUE(ack_sync_upload(*store, std::nullopt, 10).ok());
  EXPECT_EQ(lines().size(), 10u);
  ASSERT_TRUE(ack_sync_upload(*store, partition, 10).ok());
  EXPECT_TRUE(lines().empty());
  // A lower acknowledgement and one for an unknown partition change nothing.
  ASSERT_TRUE(ack_sync_upload(*store, std::nullopt, 3).ok());
  ASSERT_TRUE(ack_sync_upload(*store, key_n(901).to_string(), 50).ok());
  EXPECT_EQ(seen(*store).meta.personal_acked, 10u);
  EXPECT_EQ(seen(*store).meta.shared.at(partition).acked, 10u);
}

TEST_F(SyncJournal, ClockTiesAndAClockThatGoesBackStillStampIncreasingTimes) {
  auto store = open_store();
  ASSERT_TRUE(store);
  StoreTestPeer peer(*store);
  peer.journal_op(JournalKind::Memory, key_n(1));  // 1'000'000
  peer.journal_op(JournalKind::Memory, key_n(2));  // tie
  clock_.set(500);                                  // back
  // The clock reads 500 but the last stamp is 1'000'001, so this line gets 1'000'002.
  peer.journal_op(JournalKind::Memory, key_n(3));
  // The floor now lies above both the clock and the last stamp, so the next line gets 2'000'001,
  // one above the floor.
  store->with_sync_state([](engine::SyncState& s) { dynamic_cast<JournalSyncState&>(s).meta.hlc_floor = 2'000'000; });
  peer.journal_op(JournalKind::Memory, key_n(4));
  std::vector<uint64_t> times;
  for (const auto& line : lines()) times.push_back(line.t);
  EXPECT_EQ(times, (std::vector<uint64_t>{1'000'000, 1'000'001, 1'000'002, 2'000'001}));
}

// After every line is acknowledged the journal is empty, so it alone no
// longer tells a restarted store how far its clock went.
TEST_F(SyncJournal, RestartAfterCompactionStampsAboveEveryUploadedTime) {
  clock_.set(5'000'000);
  {
    auto store = open_store();
    ASSERT_TRUE(store);
    StoreTestPeer(*store).journal_op(JournalKind::Memory, key_n(1));
    // The clock has not moved since the first line, so this one is stamped 5'000'001, which is
    // ahead of the clock. The restart has to remember that value and not just a clock reading.
    StoreTestPeer(*store).journal_op(JournalKind::Memory, key_n(1));
    ASSERT_EQ(lines().back().t, 5'000'001u);
    ASSERT_TRUE(ack_sync_upload(*store, std::nullopt, 2).ok());
    ASSERT_TRUE(lines().empty());
  }
  clock_.set(4'000'000);  // the clock was set back while the store was closed
  auto store = open_store();
  ASSERT_TRUE(store);
  StoreTestPeer(*store).journal_op(JournalKind::Memory, key_n(1));
  ASSERT_EQ(lines().size(), 1u);
  // The clock's 4'000'000 is below the last time used, so the stamp is 5'000'001 plus one. With a
  // lower time, this newer change to key 1 would look older than the one already uploaded.
  EXPECT_EQ(lines()[0].t, 5'000'002u);
  EXPECT_EQ(lines()[0].s, 3u);
}

TEST_F(SyncJournal, AJournalRemovedWhileOpenReportsEachAppendAndAsksForAReseed) {
  auto store = open_store();
  ASSERT_TRUE(store);
  fs::remove(journal_path(dir_.path()));
  LogCapture log;
  StoreTestPeer(*store).journal_op(JournalKind::Memory, key_n(1));
  // A second failure is logged as well: reporting does not stop after the first one.
  StoreTestPeer(*store).journal_op(JournalKind::Memory, key_n(2));
  ASSERT_EQ(log.lines().size(), 2u);
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(log.lines()[0].rfind("tavelquorn: sync journal append failed (", 0), 0u) << log.lines()[0];
  EXPECT_NE(log.lines()[0].find("); sync will reseed before its next upload"), std::string::npos);
  EXPECT_FALSE(fs::exists(journal_path(dir_.path()))) << "an append never creates the journal";
  const Seen state = seen(*store);
  EXPECT_TRUE(state.needs_reseed);
  // A failed append uses up no number, so the sequence has no gap for a line that was never
  // written.
  EXPECT_EQ(state.next_seq, 1u);
  // The changes are committed: the reseed sends them with these times.
  EXPECT_EQ(state.meta.key_t.size(), 2u);
  // Times are recorded and keep rising even though neither line reached the file.
  EXPECT_LT(state.meta.key_t.at(key_n(1).to_string()), state.meta.key_t.at(key_n(2).to_string()));
}

TEST_F(SyncJournal, ANonUtf8JournalIsSetAsideAndTheStoreStillOpens) {
  // The first line is valid, but the bytes 0xff and 0xfe cannot occur in UTF-8. The file is judged
  // as a whole, so the valid line is moved away with the rest, and only a reseed can bring its
  // change back.
  const std::string damaged = "{\"s\":1,\"k\":\"o\",\"id\":\"" + key_n(1).to_string() + "\",\"t\":5}\n\xff\xfe\n";
  write_text(journal_path(dir_.path()), damaged);
  // The clock reading becomes the suffix of the moved file's name, so a fixed value makes that
  // name predictable.
  clock_.set(1'234'567);
  LogCapture log;
  auto store = open_store();
  ASSERT_TRUE(store) << "a damaged journal must not stop the store's open";
  const fs::path aside = dir_.path() / "sync_journal.jsonl.corrupt-1234567";
  EXPECT_EQ(read_text(aside), damaged);
  // An empty journal has to be in place again after the move, because an append does not create
  // one.
  EXPECT_EQ(read_text(journal_path(dir_.path())), "");
  EXPECT_TRUE(seen(*store).needs_reseed);
  EXPECT_TRUE(log.any_contains("tavelquorn: sync_journal.jsonl is not UTF-8 text; moved it to " + aside.string()));
  StoreTestPeer(*store).journal_op(JournalKind::Memory, key_n(2));
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].id, key_n(2).to_string());
}

TEST_F(SyncJournal, ATornLastLineIsCutSoTheNextAppendStandsAlone) {
  // The intact line ends in a carriage return and a line feed, so the reader has to accept both
  // endings.
  const std::string whole = "{\"s\":1,\"k\":\"o\",\"id\":\"" + key_n(1).to_string() + "\",\"t\":10}\r\n";
  struct Case {
    const char* what;
    std::string tail;
    // Counts the line appended after the open too: a cut tail leaves one old line plus the new
    // one, a kept tail leaves two plus the new one.
    size_t lines_after;
    bool reseed;
  } cases[] = {
      {"cut inside the object", "{\"s\":2,\"k\":\"o\",\"id\":\"01H", 2, true},
      {"cut inside a multi-byte sequence", "{\"s\":2,\"k\":\"\xe2\x82", 2, true},
      {"a whole line without its line feed", "{\"s\":2,\"k\":\"p\",\"id\":\"" + key_n(2).to_string() + "\",\"t\":11}", 3,
       false},
  };
  for (const Case& c : cases) {
    fs::remove(dir_.path() / "sync_journal.open");  // each case starts from a clean close
    write_text(journal_path(dir_.path()), whole + c.tail);
    {
      LogCapture log;
      auto store = open_store();
      ASSERT_TRUE(store) << c.what;
      EXPECT_EQ(seen(*store).needs_reseed, c.reseed) << c.what;
      StoreTestPeer(*store).journal_op(JournalKind::Memory, key_n(3));
      auto journal = lines();
      ASSERT_EQ(journal.size(), c.lines_after) << c.what;
      EXPECT_EQ(journal.back().id, key_n(3).to_string()) << c.what;
      // Numbers stay without gaps. The removed line's number 2 is given to the new line, while a
      // kept second line moves the new one to 3.
      EXPECT_EQ(journal.back().s, c.lines_after) << c.what;
      // The warning and the reseed go together: a tail that only lacks its line feed loses no
      // change, so it causes neither.
      EXPECT_EQ(log.any_contains("ended in a line cut short"), c.reseed) << c.what;
    }
  }
}

// needs_reseed lives in memory; a restart before the reseed must not forget
// that the journal is missing changes.
TEST_F(SyncJournal, AnOwedReseedSurvivesARestart) {
  // The invalid byte makes the open set the journal aside, which is what raises needs_reseed.
  write_text(journal_path(dir_.path()), "\xff\n");
  {
    auto store = open_store();
    ASSERT_TRUE(store);
    ASSERT_TRUE(seen(*store).needs_reseed);
  }
  LogCapture log;
  {
    auto store = open_store();
    ASSERT_TRUE(store);
    // By now the journal is valid and empty, so looking at it alone would show nothing wrong. The
    // debt has to come from something else that was kept on disk.
    EXPECT_TRUE(seen(*store).needs_reseed);
    EXPECT_TRUE(log.any_contains("still owed a reseed"));
    // What the reseed does when it is done: the flag clears.
    store->with_sync_state([](engine::SyncState& s) { dynamic_cast<JournalSyncState&>(s).needs_reseed = false; });
  }
  // The previous store closed with the flag cleared, so this open must not bring the debt back.
  auto store = open_store();
  ASSERT_TRUE(store);
  EXPECT_FALSE(seen(*store).needs_reseed);
}

TEST_F(SyncJournal, TheCursorIsReplacedAndRewoundOnDisk) {
  state::SyncCursorMeta cursor;
  cursor.account_id = "acct";
  cursor.seq = 5;
  cursor.hash = "h5";
  cursor.roster_seq = 9;
  cursor.first_hash = "first";
  cursor.min_first_roster = 3;
  {
    auto store = open_store();
    ASSERT_TRUE(store);
    ASSERT_TRUE(set_sync_cursor(*store, cursor).ok());
    auto saved = state::read_sync_meta_json(read_text(dir_.path() / "sync_meta.json"));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->cursor, cursor);

    // Starts as false so that the check for true fails if the callback never runs.
    EngineResult<bool> rewound = false;
    store->with_sync_state([&](engine::SyncState& s) { rewound = s.rewind_sync_cursor(); });
    ASSERT_TRUE(rewound.ok());
    EXPECT_TRUE(*rewound);
  }
  // Read after the store has closed, so these values show what a restart would find and not what
  // was in memory.
  auto saved = state::read_sync_meta_json(read_text(dir_.path() / "sync_meta.json"));
  ASSERT_TRUE(saved.ok());
  ASSERT_TRUE(saved->cursor);
  EXPECT_EQ(saved->cursor->seq, 0);
  EXPECT_EQ(saved->cursor->hash, std::string(43, 'A'));
  EXPECT_EQ(saved->cursor->roster_seq, 0);
  // The roster position 9 reached before the rewind moves into min_first_roster, which was 3.
  // Going back to 0 therefore does not forget how far the roster had come.
  EXPECT_EQ(saved->cursor->min_first_roster, 9);
  EXPECT_EQ(saved->cursor->first_hash, "first");
  EXPECT_EQ(saved->loss_rewinds, 1u);

  // Nothing to rewind: at the start already, or a cursor that does not know
  // its history's first entry.
  auto store = open_store();
  ASSERT_TRUE(store);
  // Starts as true, so the check for false below cannot pass without a real answer.
  EngineResult<bool> again = true;
  store->with_sync_state([&](engine::SyncState& s) { again = s.rewind_sync_cursor(); });
  ASSERT_TRUE(again.ok());
  // The cursor is at 0 since the rewind above. Having nothing to rewind is a successful false and
  // not an error.
  EXPECT_FALSE(*again);
}

TEST(SyncOff, TheCursorCannotBeSet) {
  testing::TempDir dir;
  auto store = engine::testing::open_or_die(dir.path());
  ASSERT_TRUE(store);
  auto refused = set_sync_cursor(*store, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "config error: sync is not enabled for this store");
  // Setting a cursor is refused because there is no state to hold it, while saving and
  // acknowledging succeed and do nothing. Callers can make those two calls without asking first
  // whether sync is on.
  EXPECT_TRUE(save_sync_meta_locked(*store).ok());
  EXPECT_TRUE(ack_sync_upload(*store, std::nullopt, 3).ok());
  EXPECT_EQ(journal_head_seq(*store), 0u);
}

}  // namespace
}  // namespace tq::sync
