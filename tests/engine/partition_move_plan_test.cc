// Planning a move of named memories into one partition: the pieces of a
// long memory saved together travel with a named piece, a second save of
// the same long memory stays, pieces that cannot be told apart refuse the
// batch, a piece alone in another partition is pulled in, an edge left
// reaching outside the target refuses the batch without writing, a pulled
// piece in a read-only partition is named, and the move is one write group.
#include <gtest/gtest.h>

#include <set>

#include "engine/store_test_peer.h"
#include "engine_test_util.h"

namespace tq::engine {
namespace {

using testing::key_n;

// Tells piece_body to leave the group section out. Zero cannot serve for this, because a group
// section with a piece count of 0 is a case of its own below.
constexpr uint32_t kNoGroup = UINT32_MAX;

// Partition ids start at 900, well away from the small numbers used for memories, so the two never
// meet in one test.
ObjectKey work() { return key_n(900); }
ObjectKey elsewhere() { return key_n(901); }
ObjectKey read_only() { return key_n(902); }

// With kNoGroup the group id and index are ignored and the result is an ordinary memory. A nil
// partition stands for the default one.
store::DataBody piece_body(uint64_t n, const ObjectKey& group_id, uint32_t index, uint32_t pieces,
                           const ObjectKey& partition, std::vector<Edge> edges = {}) {
  testing::MemoryDraft draft = testing::plain_memory(n);
  draft.partition = partition;
  draft.edges_out = std::move(edges);
  store::DataBody body = testing::memory_body(draft);
  if (pieces != kNoGroup) body.sections.push_back(encode_memory_group_section(group_id, index, false, pieces));
  return body;
}

class PartitionMovePlan : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use store_ without
  // checking it again.
  void SetUp() override {
    sync_.read_only.insert(read_only());
    store_ = testing::open_or_die(dir_.path(), testing::fixed_embedder(), testing::recording_sync_environment(sync_));
    ASSERT_NE(store_, nullptr);
  }

  // One write group, as one save writes the pieces of a long memory.
  void save(const std::vector<std::pair<uint64_t, store::DataBody>>& records) {
    store::GroupBuilder group;
    for (const auto& [n, body] : records) group.add(store::record_type::kMemory, key_n(n), body);
    ASSERT_TRUE(StoreTestPeer(*store_).commit(std::move(group)).ok());
  }
  // A long memory of `pieces` pieces saved at once, keys first .. first+count-1.
  void save_long(uint64_t first, uint32_t count, uint32_t pieces, const ObjectKey& partition = {}) {
    // The first key doubles as the group id: save_long(1, 3, 3) writes keys 1, 2 and 3 with
    // indexes 0, 1 and 2, all under group id key 1. Passing a count below `pieces` would leave the
    // long memory incomplete.
    std::vector<std::pair<uint64_t, store::DataBody>> records;
    for (uint32_t i = 0; i < count; ++i)
      records.emplace_back(first + i, piece_body(first + i, key_n(first), i, pieces, partition));
    save(records);
  }
  EngineResult<PartitionMoveOutcome> plan(std::vector<ObjectKey> keys, const ObjectKey& target, bool dry_run) {
    return store_->partitions().plan_move(keys, target, dry_run);
  }
  // The fallback 999 is neither nil nor one of the partitions above, so a key without an answer
  // fails each comparison instead of passing for the default partition.
  ObjectKey partition(uint64_t n) { return store_->partition_of_key(key_n(n)).value_or(key_n(999)); }

  // Members are destroyed in reverse order: the store goes first, then the sync record it reports
  // to, then its directory.
  testing::TempDir dir_;
  testing::SyncRecord sync_;
  std::unique_ptr<Store> store_;
};

TEST_F(PartitionMovePlan, ANamedPieceTakesTheRestOfItsSaveAlongAsOneWriteGroup) {
  save_long(1, 3, 3);
  save({{10, piece_body(10, {}, 0, kNoGroup, {})}});
  // Key 10 is named twice and key 77 does not exist. The plan takes the first once and passes over
  // the second without an error.
  auto dry = plan({key_n(2), key_n(10), key_n(10), key_n(77)}, work(), true);
  ASSERT_TRUE(dry.ok()) << dry.error().to_string();
  // The keys come back in key order, with the pulled pieces sorted in among the named ones.
  EXPECT_EQ(dry->to_move, (std::vector<ObjectKey>{key_n(1), key_n(2), key_n(3), key_n(10)}));
  // Each pair is the pulled piece, then the named piece that pulled it. Key 2 was named itself, so
  // it is not listed.
  EXPECT_EQ(dry->pieces, (std::vector<PulledPiece>{{key_n(1), key_n(2)}, {key_n(3), key_n(2)}}));
  EXPECT_EQ(dry->moved, 0u);
  EXPECT_TRUE(partition(1).is_nil());
  // The saves in this fixture leave no journal lines, so a line found here could only come from
  // the dry run.
  EXPECT_TRUE(sync_.journal.empty());

  auto applied = plan({key_n(2), key_n(10)}, work(), false);
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  // Two named memories and two pulled pieces.
  EXPECT_EQ(applied->moved, 4u);
  std::set<uint64_t> lsns;
  for (uint64_t n : {1, 2, 3, 10}) {
    EXPECT_EQ(partition(n), work()) << n;
    lsns.insert(engine::StoreTestPeer(*store_).key_index().get(key_n(n))->lsn);
  }
  // The set folds equal numbers together, so a single element means that all four records carry
  // the same lsn.
  EXPECT_EQ(lsns.size(), 1u) << "one write group";
  EXPECT_EQ(testing::journal_keys(sync_), (std::vector<ObjectKey>{key_n(1), key_n(2), key_n(3), key_n(10)}));
  // The filter index knows at once: the same batch has nothing left to move.
  auto again = plan({key_n(2), key_n(10)}, work(), false);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->to_move.empty());
  EXPECT_EQ(again->moved, 0u);
}

TEST_F(PartitionMovePlan, TwoSavesOfOneLongMemoryAreToldApartOnlyByTheirShape) {
  // With a count of 3 each save is recognisable as a whole. With 0 the records do not say how many
  // pieces belong together, and six of them share one group id.
  const struct {
    uint32_t pieces;
    bool refused;
  } cases[] = {{3, false}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pieces);
    testing::TempDir dir;
    store_ = testing::open_or_die(dir.path(), testing::fixed_embedder(), testing::recording_sync_environment(sync_));
    // The same group id and indexes, saved twice.
    std::vector<std::pair<uint64_t, store::DataBody>> first, second;
    // Both saves use group id key 1 and indexes 0 to 2; only the keys differ, 1 to 3 against 4 to
    // 6.
    for (uint32_t i = 0; i < 3; ++i) {
      first.emplace_back(1 + i, piece_body(1 + i, key_n(1), i, c.pieces, {}));
      second.emplace_back(4 + i, piece_body(4 + i, key_n(1), i, c.pieces, {}));
    }
    save(first);
    save(second);
    auto outcome = plan({key_n(5)}, work(), false);
    if (c.refused) {
      ASSERT_FALSE(outcome.ok());
      // Six live pieces share the id, and the named one is not counted, hence 5.
      EXPECT_EQ(outcome.error().message(),
                "refusing to move " + key_n(5).to_string() +
                    ": it is one piece of a long memory whose other pieces cannot be told apart from 5 other live "
                    "piece(s) sharing its group id; forget or move those by key first");
      EXPECT_TRUE(partition(5).is_nil());
    } else {
      ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
      EXPECT_EQ(outcome->to_move, (std::vector<ObjectKey>{key_n(4), key_n(5), key_n(6)}));
      EXPECT_TRUE(partition(1).is_nil()) << "the other save stays";
    }
  }
}

TEST_F(PartitionMovePlan, AMissingPieceAloneInAnotherPartitionIsPulledIn) {
  // The three pieces still form one full set with no index twice, so the odd partition of the
  // third does not make the group ambiguous.
  save({{1, piece_body(1, key_n(1), 0, 3, {})},
        {2, piece_body(2, key_n(1), 1, 3, {})},
        {3, piece_body(3, key_n(1), 2, 3, elsewhere())}});
  auto outcome = plan({key_n(1)}, work(), true);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(outcome->to_move, (std::vector<ObjectKey>{key_n(1), key_n(2), key_n(3)}));
}

TEST_F(PartitionMovePlan, AnEdgeLeftOutsideTheTargetRefusesTheBatchWithoutWriting) {
  save({{20, piece_body(20, {}, 0, kNoGroup, elsewhere())}});
  save({{21, piece_body(21, {}, 0, kNoGroup, work())}});
  save({{22, piece_body(22, {}, 0, kNoGroup, {})}});
  // Four edges, one for each situation: a neighbour in a third partition, one already in the
  // target, one in the default partition and one that has no record.
  save({{1, piece_body(1, {}, 0, kNoGroup, {}, {{key_n(20), "relates_to"}, {key_n(21), "supersedes"},
                                                 {key_n(22), "relates_to"}, {key_n(55), "relates_to"}})}});
  auto alone = plan({key_n(1)}, work(), false);
  // Stranded edges are not an error result. The outcome is ok with `violations` filled and `moved`
  // at 0, so a caller has to look at both.
  ASSERT_TRUE(alone.ok()) << alone.error().to_string();
  std::set<std::pair<ObjectKey, ObjectKey>> stranded;
  for (const StrandedEdge& edge : alone->violations) stranded.insert({edge.neighbor, edge.neighbor_partition});
  // Key 21 is in the target already and key 55 does not exist, so neither strands an edge. The nil
  // key is the default partition.
  EXPECT_EQ(stranded, (std::set<std::pair<ObjectKey, ObjectKey>>{{key_n(20), elsewhere()}, {key_n(22), ObjectKey{}}}));
  EXPECT_EQ(alone->moved, 0u);
  EXPECT_TRUE(partition(1).is_nil());

  // With its default-partition neighbour in the batch, only the edge into
  // the third partition is left.
  auto together = plan({key_n(1), key_n(22)}, work(), false);
  ASSERT_TRUE(together.ok());
  ASSERT_EQ(together->violations.size(), 1u);
  EXPECT_EQ(together->violations[0].neighbor, key_n(20));
}

TEST_F(PartitionMovePlan, APulledPieceInAReadOnlyPartitionIsNamed) {
  save({{1, piece_body(1, key_n(1), 0, 3, {})},
        {2, piece_body(2, key_n(1), 1, 3, {})},
        {3, piece_body(3, key_n(1), 2, 3, read_only())}});
  // Only key 1 is named; key 3 gets into the move as a missing piece. The message therefore gives
  // both keys, or the caller would read about a memory it never asked for.
  auto outcome = plan({key_n(1)}, work(), false);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(),
            "config error: this partition is shared with you read-only, so memories can't be added or forgotten in "
            "it on this computer: piece " +
                key_n(3).to_string() + " of a long memory is in that partition and was pulled into this move by " +
                key_n(1).to_string());
  // The refusal covers the whole batch, so the named piece stays as well.
  EXPECT_TRUE(partition(1).is_nil());
}

TEST_F(PartitionMovePlan, MovingIntoTheDefaultPartitionDropsThePartitionSection) {
  save({{1, piece_body(1, {}, 0, kNoGroup, work())}});
  auto outcome = plan({key_n(1)}, ObjectKey{}, false);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->moved, 1u);
  // The key index leads to the newest record of the key, here the one the move wrote.
  auto record = store_->read_record(*engine::StoreTestPeer(*store_).key_index().get(key_n(1)));
  ASSERT_TRUE(record.ok());
  // The default partition is stored as the absence of a section, not as a section holding the nil
  // key.
  EXPECT_EQ(store::as_data(record->body)->find(SectionKind::Partition), nullptr);
  EXPECT_TRUE(partition(1).is_nil());
}

}  // namespace
}  // namespace tq::engine
