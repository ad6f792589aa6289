// The key index, the access tracker and the group index's removal.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "store/access_tracker.h"
#include "store/key_index.h"
#include "store_test_util.h"

namespace tq::store {
namespace {

using testing::key_n;

ReplayedMember member(uint64_t k, uint64_t lsn, uint64_t offset, uint8_t type = record_type::kMemory,
                      bool deleted = false) {
  return ReplayedMember{key_n(k), lsn, 1, offset, type, deleted};
}

TEST(KeyIndexTest, EmptyAndTombstones) {
  KeyIndex index;
  EXPECT_FALSE(index.get(key_n(1)).has_value());
  index.insert(key_n(1), IndexEntry{1, 1, 41, record_type::kMemory, true});
  index.insert(key_n(2), IndexEntry{2, 1, 90, record_type::kEvict, true});
  EXPECT_EQ(index.live_count(), 0u);
  EXPECT_TRUE(index.get(key_n(1))->deleted);
  EXPECT_EQ(index.highest_lsn(), 2u);
}

TEST(KeyIndexTest, ReplayRules) {
  KeyIndex index;
  // Two members of one group with the same key: the later one wins.
  index.apply_replayed_group({member(1, 5, 41), member(1, 5, 100)});
  EXPECT_EQ(index.get(key_n(1))->offset, 100u);
  // An older LSN never replaces a newer entry.
  index.apply_replayed_group({member(1, 4, 200)});
  EXPECT_EQ(index.get(key_n(1))->offset, 100u);
  // Codebook, dictionary and zero-key records are never entered.
  index.apply_replayed_group({member(2, 6, 300, record_type::kCodebook), member(3, 6, 400, record_type::kDictionary),
                              ReplayedMember{ObjectKey{}, 6, 1, 500, record_type::kMemory, false}});
  EXPECT_EQ(index.size(), 1u);
  index.apply_replayed_group({member(4, 7, 600, record_type::kPartition), member(5, 7, 650, record_type::kEvict, true)});
  EXPECT_EQ(index.live_count(), 2u);
  EXPECT_EQ(index.live_object_count(), 1u);
  EXPECT_EQ(index.replayed_groups(), 4u);
  EXPECT_EQ(index.highest_lsn(), 7u);
}

// A checkpoint's entries loaded at once, bucket by bucket, against the same
// entries loaded one by one: the same entries, live count and number of
// changes, with a key that comes twice keeping its last entry whichever
// comes first, onto an empty index and onto one that holds entries.
TEST(KeyIndexTest, EntriesLoadedAtOnceEqualEntriesLoadedOneByOne) {
  using Entries = std::vector<std::pair<ObjectKey, IndexEntry>>;
  const auto entry = [](uint64_t n, bool deleted) {
    return IndexEntry{n, 1 + n % 3, 41 + n, deleted ? record_type::kEvict : record_type::kMemory, deleted};
  };
  Entries many;
  for (uint64_t n = 1; n <= 5000; ++n) many.emplace_back(key_n(n), entry(n, n % 7 == 0));
  // Repeats far apart and side by side: a tombstone after a live entry, a
  // live one after a tombstone, three of one key.
  many.emplace_back(key_n(10), entry(90001, true));
  many.emplace_back(key_n(14), entry(90002, false));
  many.emplace_back(key_n(20), entry(90003, false));
  many.emplace_back(key_n(20), entry(90004, false));
  many.emplace_back(key_n(4999), entry(90005, true));
  const struct {
    const char* name;
    Entries held;
    Entries loaded;
  } cases[] = {
      {"nothing", {}, {}},
      {"one", {}, {{key_n(3), entry(3, false)}}},
      {"many onto nothing", {}, many},
      {"many onto some", {{key_n(20), entry(7, true)}, {key_n(7000), entry(8, false)}}, many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyIndex at_once, one_by_one;
    for (const auto& [key, e] : c.held) {
      at_once.load_entry(key, e);
      one_by_one.load_entry(key, e);
    }
    at_once.load_entries(c.loaded);
    for (const auto& [key, e] : c.loaded) one_by_one.load_entry(key, e);
    EXPECT_EQ(at_once.size(), one_by_one.size());
    EXPECT_EQ(at_once.live_count(), one_by_one.live_count());
    EXPECT_EQ(at_once.change_stamp().changes, one_by_one.change_stamp().changes);
    for (const auto& [key, e] : one_by_one.entries()) EXPECT_EQ(at_once.get(key), e) << key.to_string();
  }
}

TEST(KeyIndexTest, ReplaceIfUnchanged) {
  KeyIndex index;
  IndexEntry planned{3, 1, 41, record_type::kMemory, false};
  index.insert(key_n(1), planned);
  IndexEntry moved{3, 9, 41, record_type::kMemory, false};
  EXPECT_TRUE(index.replace_if_unchanged(key_n(1), planned, moved));
  EXPECT_FALSE(index.replace_if_unchanged(key_n(1), planned, IndexEntry{}));
  EXPECT_EQ(index.get(key_n(1)), moved);
}

// A compaction trusts an unchanged stamp to mean that every entry it planned
// is still in place: every change must move the stamp, and a copy of the
// index (a pass's snapshot) must never show the stamp of the original.
TEST(KeyIndexTest, ChangeStampMovesWithEveryChangeAndNeverMatchesACopy) {
  KeyIndex index;
  const IndexEntry entry{3, 1, 41, record_type::kMemory, false};
  const std::function<void(KeyIndex&)> changes[] = {
      [&](KeyIndex& i) { i.insert(key_n(1), entry); },
      [&](KeyIndex& i) { i.load_entry(key_n(2), entry); },
      [&](KeyIndex& i) { i.apply_replayed_group({member(3, 4, 90)}); },
      [&](KeyIndex& i) { ASSERT_TRUE(i.replace_if_unchanged(key_n(1), entry, IndexEntry{3, 2, 41, 1, false})); },
      [&](KeyIndex& i) { i.replace_at(key_n(2), &i.entries().at(key_n(2)), IndexEntry{3, 2, 90, 1, false}); },
  };
  for (const auto& change : changes) {
    const IndexStamp before = index.change_stamp();
    change(index);
    EXPECT_NE(index.change_stamp(), before);
  }
  // Questions and a failed replace change nothing.
  const IndexStamp settled = index.change_stamp();
  (void)index.get(key_n(1));
  (void)index.snapshot();
  EXPECT_FALSE(index.replace_if_unchanged(key_n(1), entry, IndexEntry{}));
  EXPECT_EQ(index.change_stamp(), settled);

  KeyIndex copy = index;
  EXPECT_NE(copy.change_stamp(), index.change_stamp());
  KeyIndex assigned;
  assigned = index;
  EXPECT_NE(assigned.change_stamp(), index.change_stamp());
  EXPECT_NE(KeyIndex().change_stamp(), KeyIndex().change_stamp());

  // replace_at keeps the live count as any other replacement does.
  index.replace_at(key_n(3), &index.entries().at(key_n(3)), IndexEntry{4, 2, 7, 1, true});
  EXPECT_EQ(index.get(key_n(3))->offset, 7u);
  EXPECT_EQ(index.live_count(), 2u);
}

uint64_t recount_live(const KeyIndex& index) {
  uint64_t n = 0;
  for (const auto& [key, e] : index.entries()) n += e.deleted ? 0 : 1;
  return n;
}

// The live count is kept by the changes rather than counted per question:
// after every kind of change, over a live entry, a tombstone or nothing, it
// must equal a count of the entries.
TEST(KeyIndexTest, LiveCountFollowsEveryChange) {
  const IndexEntry live{5, 1, 41, record_type::kMemory, false};
  const IndexEntry tombstone{6, 1, 90, record_type::kMemory, true};
  struct Step {
    const char* name;
    std::function<void(KeyIndex&)> change;
  };
  const Step steps[] = {
      {"insert live", [&](KeyIndex& i) { i.insert(key_n(1), live); }},
      {"insert live again", [&](KeyIndex& i) { i.insert(key_n(1), live); }},
      {"insert tombstone over live", [&](KeyIndex& i) { i.insert(key_n(1), tombstone); }},
      {"insert tombstone, new key", [&](KeyIndex& i) { i.insert(key_n(2), tombstone); }},
      {"load live over tombstone", [&](KeyIndex& i) { i.load_entry(key_n(2), live); }},
      {"load live, new key", [&](KeyIndex& i) { i.load_entry(key_n(3), live); }},
      {"replay older tombstone (ignored)", [&](KeyIndex& i) { i.apply_replayed_group({member(3, 1, 7, record_type::kMemory, true)}); }},
      {"replay newer tombstone", [&](KeyIndex& i) { i.apply_replayed_group({member(3, 9, 7, record_type::kMemory, true)}); }},
      {"replay live and tombstone of one key",
       [&](KeyIndex& i) { i.apply_replayed_group({member(4, 10, 8), member(4, 10, 9, record_type::kMemory, true)}); }},
      {"replay skipped codebook", [&](KeyIndex& i) { i.apply_replayed_group({member(5, 11, 9, record_type::kCodebook)}); }},
      {"move live to tombstone", [&](KeyIndex& i) { EXPECT_TRUE(i.replace_if_unchanged(key_n(2), live, tombstone)); }},
      {"move refused", [&](KeyIndex& i) { EXPECT_FALSE(i.replace_if_unchanged(key_n(2), live, live)); }},
      {"move tombstone to live", [&](KeyIndex& i) { EXPECT_TRUE(i.replace_if_unchanged(key_n(2), tombstone, live)); }},
  };
  KeyIndex index;
  for (const Step& step : steps) {
    step.change(index);
    ASSERT_EQ(index.live_count(), recount_live(index)) << step.name;
  }
  EXPECT_EQ(index.live_count(), 1u);
  const KeyIndex copy = index;
  EXPECT_EQ(copy.live_count(), 1u);
}

std::set<ObjectKey> walk_live_partitions(const KeyIndex& index) {
  std::set<ObjectKey> keys;
  for (const auto& [key, e] : index.entries())
    if (e.record_type == record_type::kPartition && !e.deleted) keys.insert(key);
  return keys;
}

// The live partition keys are kept by the changes rather than found by a
// walk per name lookup: after every kind of change (a partition written,
// archived into a tombstone, its key taken by another type, a replay older
// or newer, a compaction's move), they must equal what a walk finds.
TEST(KeyIndexTest, LivePartitionKeysFollowEveryChange) {
  const IndexEntry partition{5, 1, 41, record_type::kPartition, false};
  const IndexEntry gone{6, 1, 90, record_type::kPartition, true};
  const IndexEntry memory{7, 1, 120, record_type::kMemory, false};
  struct Step {
    const char* name;
    std::function<void(KeyIndex&)> change;
  };
  const Step steps[] = {
      {"insert partition", [&](KeyIndex& i) { i.insert(key_n(1), partition); }},
      {"insert it again", [&](KeyIndex& i) { i.insert(key_n(1), partition); }},
      {"insert its tombstone", [&](KeyIndex& i) { i.insert(key_n(1), gone); }},
      {"insert a memory", [&](KeyIndex& i) { i.insert(key_n(2), memory); }},
      {"a partition over the memory's key", [&](KeyIndex& i) { i.insert(key_n(2), partition); }},
      {"a memory over the partition's key", [&](KeyIndex& i) { i.insert(key_n(2), memory); }},
      {"load partition over tombstone", [&](KeyIndex& i) { i.load_entry(key_n(1), partition); }},
      {"load partition, new key", [&](KeyIndex& i) { i.load_entry(key_n(3), partition); }},
      {"load entries at once",
       [&](KeyIndex& i) {
         const std::vector<std::pair<ObjectKey, IndexEntry>> entries = {
             {key_n(4), partition}, {key_n(3), gone}, {key_n(4), memory}, {key_n(5), partition}};
         i.load_entries(entries);
       }},
      {"replay older tombstone (ignored)",
       [&](KeyIndex& i) { i.apply_replayed_group({member(5, 1, 7, record_type::kPartition, true)}); }},
      {"replay newer tombstone",
       [&](KeyIndex& i) { i.apply_replayed_group({member(5, 9, 7, record_type::kPartition, true)}); }},
      {"replay partition then tombstone of one key",
       [&](KeyIndex& i) {
         i.apply_replayed_group({member(6, 10, 8, record_type::kPartition),
                                 member(6, 10, 9, record_type::kPartition, true)});
       }},
      {"replay a partition", [&](KeyIndex& i) { i.apply_replayed_group({member(7, 11, 9, record_type::kPartition)}); }},
      {"move partition to tombstone",
       [&](KeyIndex& i) { EXPECT_TRUE(i.replace_if_unchanged(key_n(1), partition, gone)); }},
      {"move refused", [&](KeyIndex& i) { EXPECT_FALSE(i.replace_if_unchanged(key_n(1), partition, partition)); }},
      {"move in place", [&](KeyIndex& i) { i.replace_at(key_n(1), &i.entries().at(key_n(1)), partition); }},
  };
  KeyIndex index;
  for (const Step& step : steps) {
    step.change(index);
    ASSERT_EQ(index.live_partition_keys(), walk_live_partitions(index)) << step.name;
  }
  EXPECT_EQ(index.live_partition_keys(), (std::set<ObjectKey>{key_n(1), key_n(7)}));
  const KeyIndex copy = index;
  EXPECT_EQ(copy.live_partition_keys(), index.live_partition_keys());
}

TEST(AccessTrackerTest, TouchSeedRemove) {
  AccessTracker tracker;
  std::vector<ObjectKey> none;
  tracker.touch_keys(none);
  EXPECT_EQ(tracker.size(), 0u);

  std::vector<ObjectKey> keys = {key_n(1)};
  tracker.touch_keys_at(keys, 1000);
  EXPECT_EQ(tracker.get(key_n(1)), (AccessStat{1000, 1, 0, false}));
  tracker.load(key_n(1), AccessStat{1000, UINT32_MAX, 0, false});
  tracker.touch_keys_at(keys, 2000);
  EXPECT_EQ(tracker.get(key_n(1))->access_count, UINT32_MAX);
  EXPECT_EQ(tracker.get(key_n(1))->last_access_ms, 2000u);

  KeyIndex index;
  index.insert(key_n(1), IndexEntry{1, 1, 41, record_type::kMemory, false});
  index.insert(key_n(2), IndexEntry{1, 1, 90, record_type::kMemory, false});
  index.insert(key_n(3), IndexEntry{1, 1, 140, record_type::kMemory, true});
  tracker.seed_from_index(index);
  EXPECT_EQ(tracker.get(key_n(1))->access_count, UINT32_MAX);  // kept
  EXPECT_EQ(tracker.get(key_n(2)), (AccessStat{key_time_ms(key_n(2)), 0, 0, false}));
  EXPECT_FALSE(tracker.get(key_n(3)).has_value());
  EXPECT_EQ(key_time_ms(key_n(2)), 1700000000002u);

  tracker.set_placement(key_n(2), true, 321);
  EXPECT_EQ(tracker.get(key_n(2))->record_bytes, 321u);
  tracker.set_placement(key_n(9), true, 1);
  EXPECT_FALSE(tracker.get(key_n(9)).has_value());
  EXPECT_TRUE(tracker.remove(key_n(2)).has_value());
  EXPECT_FALSE(tracker.remove(key_n(2)).has_value());
}

TEST(GroupIndexTest, RemovePiece) {
  GroupIndex groups;
  groups.remove_piece(key_n(100), key_n(1));  // empty: nothing happens
  groups.groups()[key_n(100)] = {key_n(1), key_n(2), key_n(1), key_n(3)};
  groups.remove_piece(key_n(100), key_n(1));
  EXPECT_EQ(groups.groups()[key_n(100)], (std::vector<ObjectKey>{key_n(2), key_n(3)}));
  groups.remove_piece(key_n(100), key_n(9));
  EXPECT_EQ(groups.groups()[key_n(100)].size(), 2u);
  groups.remove_piece(key_n(100), key_n(2));
  groups.remove_piece(key_n(100), key_n(3));
  EXPECT_TRUE(groups.groups().empty());
}

}  // namespace
}  // namespace tq::store
