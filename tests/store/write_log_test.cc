// The write log: group layout, roll-over, the poisoned state after faults
// injected into writes, flushes and segment creation, and what an open after
// each fault finds.
#include <gtest/gtest.h>

#include <set>

#include "store/recovery.h"
#include "store/segment_file.h"
#include "store/segment_reader.h"
#include "store/segment_scan.h"
#include "store/write_log.h"
#include "store_test_util.h"

namespace tq::store {
namespace {

using testing::FaultyFileSystem;
using testing::key_n;
using testing::open_writer;
using testing::TempDir;
using testing::text_body;
using Kind = EngineError::Kind;

GroupBuilder group_of(std::initializer_list<uint64_t> keys, const std::string& text = "payload") {
  GroupBuilder g;
  for (uint64_t k : keys) g.add(record_type::kMemory, key_n(k), text_body(text + std::to_string(k)));
  return g;
}

size_t record_size(const std::string& text) {
  return Record{record_type::kMemory, 1, 1, key_n(1), text_body(text)}.encode().size();
}

TEST(WriterTest, NewSegmentFollowsTheNewestOne) {
  TempDir empty;
  EXPECT_EQ(open_writer(empty.path()).active_segment_id(), 1u);

  TempDir seven;
  for (int i = 0; i < 7; ++i) (void)open_writer(seven.path());
  Writer w = open_writer(seven.path());
  EXPECT_EQ(w.active_segment_id(), 8u);
  EXPECT_EQ(w.next_segment_id(), 9u);
  EXPECT_EQ(w.end_offset(), 41u);
}

TEST(WriterTest, NextLsnFollowsDiskAndFloor) {
  TempDir dir;
  {
    Writer w = open_writer(dir.path());
    EXPECT_EQ(w.next_lsn(), 1u);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.commit(group_of({1})).ok());
  }
  EXPECT_EQ(open_writer(dir.path()).next_lsn(), 4u);
  EXPECT_EQ(open_writer(dir.path(), kDefaultSegmentSizeLimit, 50).next_lsn(), 51u);
}

TEST(WriterTest, GroupLayoutAndLocations) {
  TempDir dir;
  Writer w = open_writer(dir.path());
  GroupBuilder g = group_of({1, 2});
  g.add(record_type::kEvict, key_n(3), EvictBody{});
  g.add(record_type::kMemory, key_n(4), text_body("gone", /*deleted=*/true));
  auto out = w.commit(std::move(g));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(out->lsn, 1u);
  ASSERT_EQ(out->locations.size(), 4u);
  EXPECT_EQ(out->locations[0].offset, 41u);
  EXPECT_FALSE(out->locations[1].deleted);
  EXPECT_TRUE(out->locations[2].deleted);
  EXPECT_TRUE(out->locations[3].deleted);

  auto scan = iter_segment_records(dir.path(), {}, store::FileSystem::real());
  ASSERT_TRUE(scan.ok());
  ASSERT_EQ(scan->records.size(), 5u);
  for (const auto& r : scan->records) {
    EXPECT_EQ(r.record.origin_lsn, 1u);
    EXPECT_EQ(r.record.group_lsn, 1u);
  }
  const auto& commit = std::get<CommitBody>(scan->records.back().record.body);
  EXPECT_EQ(commit.member_count, 4u);
  EXPECT_EQ(w.bytes_appended(), w.end_offset() - 41);
}

TEST(WriterTest, EmptyGroupIsRefusedWithoutUsingAnLsn) {
  TempDir dir;
  Writer w = open_writer(dir.path());
  auto r = w.commit(GroupBuilder{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::IncompleteGroup);
  EXPECT_EQ(r.error().message(), "cannot commit an empty group");
  EXPECT_EQ(w.next_lsn(), 1u);
  EXPECT_FALSE(w.poisoned());
}

TEST(WriterTest, RecordsTheReaderWouldRefuseAreNotWritten) {
  TempDir dir;
  Writer w = open_writer(dir.path());
  DataBody bad = text_body("x");
  bad.header.block_type = 7;
  GroupBuilder g;
  g.add(record_type::kMemory, key_n(1), bad);
  auto r = w.commit(std::move(g));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(w.end_offset(), 41u);
  EXPECT_FALSE(w.poisoned());
}

TEST(WriterTest, SizeLimitHasAFloorAndRecordsAreNeverSplit) {
  TempDir dir;
  for (uint64_t limit : {0ull, 100ull}) {
    TempDir d;
    EXPECT_EQ(open_writer(d.path(), limit).segment_size_limit(), 105u);
  }
  Writer w = open_writer(dir.path(), 105);
  // A member larger than the limit goes whole into the fresh segment; its
  // commit record rolls over on its own.
  auto big = w.append_one(record_type::kMemory, key_n(1), text_body(std::string(200, 'b')));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->second.segment_id, 1u);
  EXPECT_EQ(big->second.offset, 41u);
  EXPECT_EQ(w.active_segment_id(), 2u);
  EXPECT_EQ(w.end_offset(), 41u + 50u);
}

TEST(WriterTest, CommitRecordAloneInTheNextSegment) {
  TempDir dir;
  const size_t member = record_size("payload1");
  Writer w = open_writer(dir.path(), 41 + 2 * member);
  auto out = w.commit(group_of({1, 2}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->locations[0].segment_id, 1u);
  EXPECT_EQ(out->locations[1].segment_id, 1u);
  EXPECT_EQ(w.active_segment_id(), 2u);
  EXPECT_EQ(w.end_offset(), 41u + 50u);
  auto scan = iter_segment_records(dir.path(), {}, store::FileSystem::real());
  ASSERT_EQ(scan->records.size(), 3u);
  EXPECT_EQ(scan->records[2].segment_id, 2u);
  EXPECT_EQ(scan->records[2].offset, 41u);

  auto recovered = open_checkpoint_state(dir.path(), store::FileSystem::real());
  ASSERT_TRUE(recovered.ok());
  EXPECT_EQ(recovered->complete_groups, 1u);
}

TEST(WriterTest, ForceRollSealsOnlyWhenThereIsSomethingToSeal) {
  TempDir dir;
  Writer w = open_writer(dir.path());
  ASSERT_TRUE(w.force_roll().ok());
  EXPECT_EQ(w.active_segment_id(), 1u);
  EXPECT_EQ(w.next_segment_id(), 2u);
  ASSERT_TRUE(w.commit(group_of({1})).ok());
  ASSERT_TRUE(w.force_roll().ok());
  EXPECT_EQ(w.active_segment_id(), 2u);
  EXPECT_EQ(w.end_offset(), 41u);
}

TEST(WriterTest, EachCommitOutcomeCarriesItsOwnFlushTime) {
  TempDir dir;
  Writer w = open_writer(dir.path());
  auto first = w.commit(group_of({1}));
  ASSERT_TRUE(first.ok());
  EXPECT_GT(first->fsync_us, 0u);
  auto second = w.commit(group_of({2}));
  ASSERT_TRUE(second.ok());
  EXPECT_GT(second->fsync_us, 0u);
}

TEST(WriterTest, CountersAreReservedOnce) {
  TempDir dir;
  Writer w = open_writer(dir.path());
  EXPECT_EQ(w.reserve_segment_id(), 2u);
  EXPECT_EQ(w.reserve_segment_id(), 3u);
  EXPECT_EQ(w.reserve_lsn(), 1u);
  EXPECT_EQ(w.next_lsn(), 2u);
}

TEST(WriterTest, LsnSaturatesAtTheLargestValue) {
  TempDir dir;
  Writer w = open_writer(dir.path(), kDefaultSegmentSizeLimit, UINT64_MAX - 1);
  EXPECT_EQ(w.next_lsn(), UINT64_MAX);
  ASSERT_TRUE(w.commit(group_of({1})).ok());
  EXPECT_EQ(w.next_lsn(), UINT64_MAX);
}

// Keys of the index an open rebuilds.
std::set<uint64_t> committed_keys(const fs::path& dir) {
  evict_store_handles(dir);
  auto r = open_checkpoint_state(dir, store::FileSystem::real());
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  std::set<uint64_t> keys;
  if (!r.ok()) return keys;
  for (uint64_t k = 0; k < 100; ++k)
    if (r->key_index.get(key_n(k))) keys.insert(k);
  return keys;
}

// A group goes out in one write per segment it lands in, so a crash tears
// at most the group being written, and the disk sees one write per flush.
TEST(WriterTest, OneWritePerGroupAndSegment) {
  {
    TempDir dir;
    FaultyFileSystem counting;
    Writer w = open_writer(dir.path(), kDefaultSegmentSizeLimit, 0, counting);
    const int before = counting.writes;
    ASSERT_TRUE(w.commit(group_of({1, 2, 3})).ok());
    EXPECT_EQ(counting.writes - before, 1);
  }
  TempDir dir;
  FaultyFileSystem counting;
  const size_t member = record_size("payload1");
  Writer w = open_writer(dir.path(), 41 + 2 * member + 10, 0, counting);
  const int before = counting.writes;
  ASSERT_TRUE(w.commit(group_of({1, 2, 3})).ok());
  // Two members fill segment 1; the third and the commit record start segment 2.
  EXPECT_EQ(counting.writes - before, 2 + 1) << "two writes of records and segment 2's header";
  EXPECT_EQ(w.active_segment_id(), 2u);
  EXPECT_EQ(committed_keys(dir.path()), (std::set<uint64_t>{1, 2, 3}));
}

TEST(WriterFaultTest, FailedWritesAndFlushesPoisonTheWriter) {
  struct Case {
    std::string name;
    FaultyFileSystem::Plan plan;
    std::string poison_start;
    std::set<uint64_t> on_disk;  // a failed flush leaves its bytes in the page cache
  };
  // Writes: 0 is the first segment's header, 1 the first group (members
  // and commit record in one write), 2 the second. Flushes: 0 the header,
  // 1 the first group, 2 the second.
  const Case cases[] = {
      {"group write", {.fail_write_at = 2}, "append at segment 1 offset", {1, 2}},
      {"short write then failure", {.partial_then_fail_at = 2}, "append at segment 1 offset", {1, 2}},
      {"active flush", {.fail_sync_at = 2}, "fsync of the active segment file failed: ", {1, 2, 3}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    FaultyFileSystem faulty;
    faulty.plan = c.plan;
    Writer w = open_writer(dir.path(), kDefaultSegmentSizeLimit, 0, faulty);
    ASSERT_TRUE(w.commit(group_of({1, 2})).ok()) << c.name;  // writes 1-3, flush 1
    auto failed = w.commit(group_of({3}));
    ASSERT_FALSE(failed.ok()) << c.name;
    EXPECT_EQ(failed.error().kind(), Kind::Io) << c.name;
    ASSERT_TRUE(w.poisoned()) << c.name;
    EXPECT_TRUE(w.poison()->starts_with(c.poison_start)) << c.name << ": " << *w.poison();

    // Everything afterwards is refused with the first failure's text.
    auto expect_refused = [&](const EngineError& e) {
      EXPECT_EQ(e.kind(), Kind::RecoveryRequired) << c.name;
      EXPECT_NE(e.message().find(*w.poison()), std::string::npos) << c.name;
      EXPECT_NE(e.message().find("is poisoned by a previous write failure"), std::string::npos) << c.name;
    };
    auto again = w.commit(group_of({4}));
    ASSERT_FALSE(again.ok()) << c.name;
    expect_refused(again.error());
    auto roll = w.force_roll();
    ASSERT_FALSE(roll.ok()) << c.name;
    expect_refused(roll.error());
    EXPECT_EQ(committed_keys(dir.path()), c.on_disk) << c.name;
  }
}

TEST(WriterFaultTest, ShortWritesAreCompleted) {
  TempDir dir;
  FaultyFileSystem faulty;
  faulty.plan.short_writes = true;
  Writer w = open_writer(dir.path(), kDefaultSegmentSizeLimit, 0, faulty);
  ASSERT_TRUE(w.commit(group_of({1, 2})).ok());
  ASSERT_TRUE(w.commit(group_of({3})).ok());
  EXPECT_FALSE(w.poisoned());
  EXPECT_EQ(committed_keys(dir.path()), (std::set<uint64_t>{1, 2, 3}));
}

TEST(WriterFaultTest, FailedRolledOverFlushPoisons) {
  TempDir dir;
  FaultyFileSystem faulty;
  // Flush 0: segment 1's header. The group's second member rolls over into
  // segment 2 and its commit record into segment 3 (flushes 1 and 2: their
  // headers); flush 3 is the rolled-over segment 1 at commit.
  faulty.plan.fail_sync_at = 3;
  const size_t member = record_size("payload1");
  Writer w = open_writer(dir.path(), 41 + member, 0, faulty);
  auto r = w.commit(group_of({1, 2}));
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(w.poisoned());
  EXPECT_TRUE(w.poison()->starts_with("fsync of a rolled-over segment file failed: "));
  EXPECT_EQ(w.force_roll().error().kind(), Kind::RecoveryRequired);
}

TEST(WriterFaultTest, ForceRollOnAPoisonedWriterIsRefusedEvenWhenEmpty) {
  TempDir dir;
  FaultyFileSystem faulty;
  faulty.plan.fail_write_at = 1;  // the first record
  Writer w = open_writer(dir.path(), kDefaultSegmentSizeLimit, 0, faulty);
  ASSERT_FALSE(w.commit(group_of({1})).ok());
  ASSERT_TRUE(w.poisoned());
  ASSERT_EQ(w.end_offset(), 41u);  // nothing landed in the active segment
  auto st = w.force_roll();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), Kind::RecoveryRequired);
}

TEST(WriterFaultTest, FailedForceRollFlushPoisons) {
  TempDir dir;
  FaultyFileSystem faulty;
  faulty.plan.fail_sync_at = 2;  // header, first group, then the force-roll flush
  Writer w = open_writer(dir.path(), kDefaultSegmentSizeLimit, 0, faulty);
  ASSERT_TRUE(w.commit(group_of({1})).ok());
  auto st = w.force_roll();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), Kind::Io);
  EXPECT_TRUE(w.poison()->starts_with("fsync of the segment being force-rolled for backup failed: "));
}

TEST(WriterFaultTest, FailedRollOverBeforeTheFirstByteLeavesTheWriterUsable) {
  TempDir dir;
  FaultyFileSystem faulty;
  faulty.plan.fail_create_new_at = 1;  // 0 is the first segment
  const size_t member = record_size("payload1");
  Writer w = open_writer(dir.path(), 41 + member + 50, 0, faulty);
  ASSERT_TRUE(w.commit(group_of({1})).ok());  // fills segment 1 exactly
  auto r = w.commit(group_of({2}));             // must roll over first; creation fails
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(w.poisoned());
  EXPECT_EQ(w.active_segment_id(), 1u);
  EXPECT_EQ(w.next_lsn(), 2u);  // nothing of the group was written
  ASSERT_TRUE(w.commit(group_of({3})).ok());
  EXPECT_EQ(committed_keys(dir.path()), (std::set<uint64_t>{1, 3}));
}

// A roll-over that fails after some of the group's members are on disk must
// not let the next group reuse the LSN: its members would join the orphans at
// replay and the acknowledged group would be dropped at the next open.
TEST(WriterFaultTest, FailedRollOverAfterTheFirstByteSpendsTheLsn) {
  TempDir dir;
  FaultyFileSystem faulty;
  faulty.plan.fail_create_new_at = 1;
  const size_t member = record_size("payload1");
  // Room for exactly one member after the header: the group's second member
  // needs a roll-over, which fails.
  Writer w = open_writer(dir.path(), 41 + member, 0, faulty);
  auto r = w.commit(group_of({1, 2}));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(w.next_lsn(), 1u);
  // The next group is acknowledged ...
  faulty.plan.fail_create_new_at = -1;
  auto acknowledged = w.commit(group_of({3}));
  ASSERT_TRUE(acknowledged.ok()) << acknowledged.error().to_string();
  // ... and an open finds it, while the interrupted group's orphan is discarded.
  EXPECT_EQ(committed_keys(dir.path()), (std::set<uint64_t>{3}));
}

}  // namespace
}  // namespace tq::store
