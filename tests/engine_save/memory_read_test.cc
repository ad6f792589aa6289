// Reading memories back as objects: partition names, tombstones, piece
// positions, stale edges in both directions, and a split memory's pieces.
#include <gtest/gtest.h>

#include "engine_save_fixture.h"
#include "engine/store_test_peer.h"

namespace tq::engine::testing {
namespace {

using ranking::EdgeDirection;

// Commits prepared record bodies directly and checks the objects read back, so the expectations
// rest on the sections and header flags written, not on the remember path. The store tests draft
// memories, turn them into bodies with memory_body, write them through commit, and read them with
// load or a store query. A memory is forgotten by committing a tombstone under its key, and later
// reads must reflect that. Staleness depends on the state of other records at read time, so the
// same edge can change its answer between two commits. One test needs no records and only converts
// edges into flat entries.
class MemoryReadTest : public SaveFixture {};

TEST_F(MemoryReadTest, PartitionNamesAndPlainFields) {
  auto created = store->partitions().create("work");
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  // No partition is ever created under this key, so the name lookup has to fall back to a text
  // that carries the key itself.
  const ObjectKey missing_partition = key_n(9999);

  MemoryDraft in_default = plain_memory(1);
  in_default.tags = {"a", "b"};
  in_default.object_type = "note";
  in_default.branch = "main";
  MemoryDraft in_work = plain_memory(2);
  in_work.partition = created->id;
  MemoryDraft in_missing = plain_memory(3);
  in_missing.partition = missing_partition;
  commit({{key_n(1), memory_body(in_default)}, {key_n(2), memory_body(in_work)}, {key_n(3), memory_body(in_missing)}});

  auto a = load(key_n(1));
  // A memory drafted without a partition has the zero key as its partition id and reads back under
  // a fixed name instead of the unknown-partition text.
  EXPECT_EQ(a.partition_name, "unsorted");
  EXPECT_TRUE(store::is_zero_key(a.partition_id));
  EXPECT_EQ(a.text, in_default.text);
  EXPECT_EQ(a.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.object_type, "note");
  EXPECT_EQ(a.branch_scope, "main");
  // The creation time matches the time part of the key, so the draft does not need to supply one.
  EXPECT_EQ(a.created_unix_ms, key_n(1).unix_ms());
  EXPECT_FALSE(a.piece);
  EXPECT_FALSE(a.deleted);

  EXPECT_EQ(load(key_n(2)).partition_name, "work");
  EXPECT_EQ(load(key_n(3)).partition_name, "(unknown partition " + missing_partition.to_string() + ")");
  // A live memory in the default partition answers with the zero key. That differs from
  // std::nullopt, which the next test expects for a forgotten key, so callers must not treat the
  // two alike.
  EXPECT_EQ(store->partition_of_key(key_n(2)), created->id);
  EXPECT_EQ(store->partition_of_key(key_n(1)), ObjectKey());
}

TEST_F(MemoryReadTest, ForgottenKeyLoadsAsTombstonePartitionRecordAsNothing) {
  commit({{key_n(1), memory_body(plain_memory(1))}});
  // The second record reuses the key and takes over from the first; its argument comes back as
  // deleted_at.
  commit({{key_n(1), tombstone_body(1234)}});
  auto forgotten = load(key_n(1));
  EXPECT_TRUE(forgotten.deleted);
  EXPECT_EQ(forgotten.deleted_at, 1234u);
  EXPECT_EQ(store->partition_of_key(key_n(1)), std::nullopt);

  auto created = store->partitions().create("elsewhere");
  ASSERT_TRUE(created.ok());
  // A partition id is a valid key but not a memory. The load succeeds with no value, just as for a
  // key that was never written, so callers check ok() first and has_value() second.
  auto partition = store->load_object(created->id);
  ASSERT_TRUE(partition.ok());
  EXPECT_FALSE(partition->has_value());
  auto unknown = store->load_object(key_n(77));
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->has_value());
}

// A supersedes B; C relates to B; D points at a pending memory P.
TEST_F(MemoryReadTest, StaleEdgesFollowSupersedesForgetsAndPending) {
  const ObjectKey a = key_n(1), b = key_n(2), c = key_n(3), p = key_n(4), d = key_n(5);
  MemoryDraft da = plain_memory(1);
  da.edges_out = {Edge{b, "supersedes"}};
  store::DataBody body_b = memory_body(plain_memory(2));
  // B carries the other half of A's edge in a section of its own, which is why loading B shows an
  // edge with direction In and A as its key.
  body_b.sections.push_back(
      store::Section{kind_byte(SectionKind::EdgesIn), encode_edges_section({Edge{a, "supersedes"}})});
  MemoryDraft dc = plain_memory(3);
  dc.edges_out = {Edge{b, "relates_to"}};
  MemoryDraft dp = plain_memory(4);
  dp.pending = true;
  MemoryDraft dd = plain_memory(5);
  // Nothing is committed under key 404, so D has one pending target and one unknown target.
  dd.edges_out = {Edge{p, "relates_to"}, Edge{key_n(404), "relates_to"}};
  commit({{a, memory_body(da)}, {b, body_b}, {c, memory_body(dc)}, {p, memory_body(dp)}, {d, memory_body(dd)}});

  auto loaded_b = load(b);
  ASSERT_EQ(loaded_b.edges.size(), 1u);
  EXPECT_EQ(loaded_b.edges[0], (MemoryEdge{a, "supersedes", EdgeDirection::In, false}));
  auto loaded_a = load(a);
  ASSERT_EQ(loaded_a.edges.size(), 1u);
  // A did the superseding itself, yet its own edge is stale: what counts is that the target has a
  // live superseder, not who that is.
  EXPECT_TRUE(loaded_a.edges[0].stale) << "its target is superseded by a live memory";
  EXPECT_TRUE(load(c).edges.at(0).stale);
  auto loaded_d = load(d);
  ASSERT_EQ(loaded_d.edges.size(), 2u);
  EXPECT_TRUE(loaded_d.edges[0].stale) << "pending target";
  EXPECT_TRUE(loaded_d.edges[1].stale) << "unknown target";

  // Only A changes here, and two answers flip. B's incoming edge loses its live end and turns
  // stale, while C's edge to B turns fresh because B no longer has a live superseder.
  commit({{a, tombstone_body()}});
  EXPECT_TRUE(load(b).edges.at(0).stale) << "its superseder was forgotten";
  EXPECT_FALSE(load(c).edges.at(0).stale);
}

// Many distinct targets take the filter index's narrowing path; the answers
// must not change.
TEST_F(MemoryReadTest, StaleEdgesAgreeWhenTargetsAreMany) {
  std::vector<std::pair<ObjectKey, store::DataBody>> records;
  MemoryDraft hub = plain_memory(1);
  // Forty targets, 100 to 139, are stored in ascending order, so records[0] is target 100 and
  // records[1] is target 101 when they are patched below.
  for (uint64_t n = 100; n < 140; ++n) {
    hub.edges_out.push_back(Edge{key_n(n), "relates_to"});
    records.emplace_back(key_n(n), memory_body(plain_memory(n)));
  }
  // Target 100 is superseded by 200; target 101 is pending.
  MemoryDraft superseder = plain_memory(200);
  superseder.edges_out = {Edge{key_n(100), "supersedes"}};
  records[0].second.sections.push_back(
      store::Section{kind_byte(SectionKind::EdgesIn), encode_edges_section({Edge{key_n(200), "supersedes"}})});
  records[1].second.header.pending = true;
  records.emplace_back(key_n(200), memory_body(superseder));
  records.emplace_back(key_n(1), memory_body(hub));
  commit(records);

  auto loaded = load(key_n(1));
  ASSERT_EQ(loaded.edges.size(), 40u);
  // Edges come back in draft order, so edge i points at target 100 + i. Edges 0 and 1 are stale,
  // and the 38 edges to targets 102 to 139 are not.
  for (size_t i = 0; i < loaded.edges.size(); ++i) EXPECT_EQ(loaded.edges[i].stale, i < 2) << i;
}

// The shape of the tool records' edge entry.
struct EdgeEntry {
  std::string to;
  std::string relation_type;
  std::string direction;
  bool stale = false;
  // Memberwise equality lets a whole entry be compared in one expectation.
  bool operator==(const EdgeEntry&) const = default;
};

TEST_F(MemoryReadTest, OutEdgeEntriesKeepOrderAndDirection) {
  // The entry already present shows that the conversion appends and does not clear the vector.
  std::vector<EdgeEntry> entries{{"earlier", "x", "out", false}};
  out_edge_entries({MemoryEdge{key_n(1), "relates_to", ranking::EdgeDirection::Out, true},
                    MemoryEdge{key_n(2), "supersedes", ranking::EdgeDirection::In, false}},
                   entries);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1], (EdgeEntry{key_n(1).to_string(), "relates_to", "out", true}));
  EXPECT_EQ(entries[2], (EdgeEntry{key_n(2).to_string(), "supersedes", "in", false}));
}

TEST_F(MemoryReadTest, PiecePositionFromSectionOrGroupIndex) {
  const ObjectKey group = key_n(10);
  // Adds the group section as raw JSON, so a test can leave out fields such as the piece count.
  auto piece_body = [&](uint64_t n, std::string json) {
    store::DataBody body = memory_body(plain_memory(n));
    body.sections.push_back(section(SectionKind::MemoryGroup, json));
    return body;
  };
  const std::string g = group.to_string();
  commit({{key_n(10), piece_body(10, R"({"group_id":")" + g + R"(","index":0,"glued":false,"pieces":3})")},
          {key_n(11), piece_body(11, R"({"group_id":")" + g + R"(","index":1,"glued":false,"pieces":3})")},
          {key_n(12), piece_body(12, R"({"group_id":")" + g + R"(","index":2})")},
          {key_n(20), piece_body(20, R"({"group_id":")" + key_n(20).to_string() + R"(","index":0,"pieces":1})")}});
  EXPECT_EQ(load(key_n(11)).piece, (ranking::PiecePosition{1, 3}));
  // Piece 12 names no count of its own, yet it reports 3 like its siblings.
  EXPECT_EQ(load(key_n(12)).piece, (ranking::PiecePosition{2, 3})) << "count from the group index";
  // A group of one piece is read as a whole memory, without a position.
  EXPECT_FALSE(load(key_n(20)).piece);
}

TEST_F(MemoryReadTest, CountLiveKeys) {
  commit({{key_n(1), memory_body(plain_memory(1))}, {key_n(2), memory_body(plain_memory(2))}});
  commit({{key_n(2), tombstone_body()}});
  EXPECT_EQ(StoreTestPeer(*store).count_live_keys({}), 0u);
  const std::vector<ObjectKey> keys{key_n(1), key_n(2), key_n(3)};
  // Key 1 is live, key 2 is forgotten and key 3 was never written, so one of the three counts.
  EXPECT_EQ(StoreTestPeer(*store).count_live_keys(keys), 1u);
}

TEST_F(MemoryReadTest, GroupPiecesByIdSkipsForgottenPieceOnBothPaths) {
  const ObjectKey group = key_n(10);
  std::vector<std::pair<ObjectKey, store::DataBody>> records;
  // Written out of piece order so the order must come from the index.
  for (uint32_t index : {2u, 0u, 1u}) {
    MemoryDraft m = plain_memory(10 + index);
    m.group = MemoryGroupRef{group, index};
    records.emplace_back(key_n(10 + index), memory_body(m));
  }
  commit(records);
  // Forgets the middle piece, index 1, which leaves a gap that both lookups must skip.
  commit({{key_n(11), tombstone_body()}});
  auto fast = engine::StoreTestPeer(*store).group_pieces_by_id(group);
  ASSERT_TRUE(fast.ok());
  EXPECT_EQ(*fast, (std::vector<ObjectKey>{key_n(10), key_n(12)}));
  auto unknown = engine::StoreTestPeer(*store).group_pieces_by_id(key_n(99));
  // An unknown group is a success with an empty list, not an error.
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(unknown->empty());

  // Reopens the same data with the variable set to 0, so the answer has to come from the other
  // path and still match in content and order.
  reopen_with_env("TAVELQUORN_GROUP_INDEX", "0");
  auto scanned = engine::StoreTestPeer(*store).group_pieces_by_id(group);
  ASSERT_TRUE(scanned.ok());
  EXPECT_EQ(*scanned, (std::vector<ObjectKey>{key_n(10), key_n(12)}));
}

}  // namespace
}  // namespace tq::engine::testing
