// Reading memories for listing and for the forget and expand paths: pages
// and cursors, the supersedes chain, the pieces of split memories and which
// candidates belong together, tag tests, restorable edges and the current
// source record.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine_save_fixture.h"
#include "engine/store_test_peer.h"

namespace tq::engine::testing {
namespace {

// Checks how stored memories are listed and how related ones are found, by committing hand-built
// bodies and comparing keys. Listing goes through page(), which each test can run on the ordered
// key set or on the filter index, as the bool parameter says. The later tests follow edges and
// group sections directly on the store. Which records share a commit call matters there, because
// pieces written together are treated differently from pieces written apart.
class MemoryListTest : public SaveFixture, public ::testing::WithParamInterface<bool> {
 protected:
  // This override hides the fixture's own SetUp, so it has to call it; otherwise the store would
  // stay null.
  void SetUp() override {
    SaveFixture::SetUp();
    walk_filter_index = GetParam();
  }
  bool walk_filter_index = false;
  // The filter is taken by value because it may be changed below. A filter that a test passes with
  // conditions of its own goes through unchanged. A failed listing is recorded and answered with
  // an empty page, so the test runs on to its own expectations.
  MemoryPage page(uint64_t limit, bool newest_first, std::optional<ObjectKey> after, RecallFilter filter = {},
                  std::set<ObjectKey> excluded = {}) {
    // A filter that narrows nothing yet is not empty takes the walk over the
    // filter index instead of the ordered key set; both must agree.
    if (walk_filter_index && filter.is_empty()) filter.tags_none = {"no such tag"};
    auto listed = store->list_memories(filter, excluded, limit, newest_first, after);
    EXPECT_TRUE(listed.ok()) << listed.error().to_string();
    return listed.ok() ? std::move(listed).value() : MemoryPage{};
  }
  static std::vector<ObjectKey> keys_of(const MemoryPage& p) {
    std::vector<ObjectKey> keys;
    for (const MemoryObject& m : p.memories) keys.push_back(m.key);
    return keys;
  }
  // Every page from the start, in order.
  std::vector<ObjectKey> all_pages(uint64_t limit, bool newest_first) {
    std::vector<ObjectKey> seen;
    std::optional<ObjectKey> cursor;
    for (int guard = 0; guard < 1000; ++guard) {
      MemoryPage p = page(limit, newest_first, cursor);
      for (const ObjectKey& k : keys_of(p)) seen.push_back(k);
      if (!p.next_cursor) break;
      cursor = p.next_cursor;
    }
    return seen;
  }
  // The body says which group it belongs to, its index in it and how many pieces there should be,
  // but not its own key: that comes from the commit. Tests can therefore store the same index
  // under two keys, or put a piece in another partition than its group's first one.
  store::DataBody piece_body(uint64_t n, const ObjectKey& group, uint32_t index, uint32_t pieces,
                             ObjectKey partition = ObjectKey()) {
    MemoryDraft m = plain_memory(n);
    m.partition = partition;
    store::DataBody body = memory_body(m);
    body.sections.push_back(encode_memory_group_section(group, index, false, pieces));
    return body;
  }
};

TEST_P(MemoryListTest, PagesCursorsAndTotals) {
  for (uint64_t n = 1; n <= 6; ++n) commit({{key_n(n), memory_body(plain_memory(n))}});

  MemoryPage first = page(3, false, std::nullopt);
  EXPECT_EQ(keys_of(first), (std::vector<ObjectKey>{key_n(1), key_n(2), key_n(3)}));
  EXPECT_EQ(first.total, 6u);
  // The cursor is the last key shown, and the next page starts after it, so handing it back
  // neither repeats key 3 nor misses key 4.
  EXPECT_EQ(first.next_cursor, key_n(3));
  MemoryPage second = page(3, false, first.next_cursor);
  EXPECT_EQ(keys_of(second), (std::vector<ObjectKey>{key_n(4), key_n(5), key_n(6)}));
  EXPECT_FALSE(second.next_cursor) << "exhausted exactly when the page filled";

  MemoryPage newest = page(2, true, std::nullopt);
  EXPECT_EQ(keys_of(newest), (std::vector<ObjectKey>{key_n(6), key_n(5)}));
  // A cursor that names no stored key still splits the order.
  ObjectKey between = key_n(3);
  // Flipping one bit of the last byte gives a key right beside key 3, below it if the bit was set
  // and above it if not. The expectations allow for both: a key just below splits the order into 2
  // and 3, one just above into 3 and 4.
  between.bytes[15] ^= 0x80;
  EXPECT_EQ(keys_of(page(10, true, between)).front(), between < key_n(3) ? key_n(2) : key_n(3));
  EXPECT_EQ(keys_of(page(10, false, between)).front(), between < key_n(3) ? key_n(3) : key_n(4));

  // A limit of zero gives no cursor either, although six memories are stored, so a loop over
  // cursors ends at once.
  MemoryPage empty = page(0, false, std::nullopt);
  EXPECT_TRUE(empty.memories.empty());
  EXPECT_FALSE(empty.next_cursor);
}

TEST_P(MemoryListTest, SkippedMemoriesCountInTotalButNeverShow) {
  MemoryDraft pending = plain_memory(2);
  pending.pending = true;
  store::DataBody superseded = memory_body(plain_memory(3));
  // The bodies are committed as built, so the test writes both ends of the edge: the incoming one
  // here and the outgoing one on key 4.
  superseded.sections.push_back(
      store::Section{kind_byte(SectionKind::EdgesIn), encode_edges_section({Edge{key_n(4), "supersedes"}})});
  MemoryDraft superseder = plain_memory(4);
  superseder.edges_out = {Edge{key_n(3), "supersedes"}};
  commit({{key_n(1), memory_body(plain_memory(1))},
          {key_n(2), memory_body(pending)},
          {key_n(3), superseded},
          {key_n(4), memory_body(superseder)}});

  MemoryPage full = page(1, false, std::nullopt);
  // The total counts the pending key 2 and the superseded key 3 too, so it can be larger than the
  // number of memories that all pages show together.
  EXPECT_EQ(full.total, 4u);
  EXPECT_EQ(full.next_cursor, key_n(1)) << "a full page gives its cursor even when all later keys are skipped";
  // Skipped keys do not use up the limit: from key 1 the walk passes 2 and 3 and fills its page of
  // one with key 4.
  MemoryPage rest = page(1, false, full.next_cursor);
  EXPECT_EQ(keys_of(rest), (std::vector<ObjectKey>{key_n(4)}));
  EXPECT_FALSE(page(1, false, key_n(4)).next_cursor);

  commit({{key_n(4), tombstone_body()}});
  // Key 2 stays out because it is still pending; forgetting key 4 only lifts the supersession of
  // key 3.
  EXPECT_EQ(keys_of(page(10, false, std::nullopt)), (std::vector<ObjectKey>{key_n(1), key_n(3)}))
      << "its superseder is forgotten, so it is listed again";
}

TEST_P(MemoryListTest, FiltersAndExcludedPartitions) {
  auto work = store->partitions().create("work");
  ASSERT_TRUE(work.ok());
  MemoryDraft tagged = plain_memory(1);
  tagged.tags = {"keep"};
  MemoryDraft in_work = plain_memory(2);
  in_work.tags = {"keep"};
  in_work.partition = work->id;
  commit({{key_n(1), memory_body(tagged)}, {key_n(2), memory_body(in_work)}, {key_n(3), memory_body(plain_memory(3))}});
  RecallFilter filter;
  filter.tags_any = {"keep"};
  MemoryPage kept = page(10, false, std::nullopt, filter);
  EXPECT_EQ(keys_of(kept), (std::vector<ObjectKey>{key_n(1), key_n(2)}));
  MemoryPage without_work = page(10, false, std::nullopt, filter, {work->id});
  EXPECT_EQ(keys_of(without_work), (std::vector<ObjectKey>{key_n(1)}));
  // An excluded partition lowers the total as well, unlike pending and superseded memories, which
  // stay in it.
  EXPECT_EQ(without_work.total, 1u);
}

// Keys only grow, so a cursor walk sees every memory that existed when it
// started exactly once, whatever is saved or forgotten between pages.
TEST_P(MemoryListTest, PagingStaysStableWhileWritesHappen) {
  for (uint64_t n = 10; n < 40; ++n) commit({{key_n(n), memory_body(plain_memory(n))}});
  std::vector<ObjectKey> seen;
  std::optional<ObjectKey> cursor;
  uint64_t next_new = 100;
  // The walk ends although every step adds a key, since a page takes four and only one arrives.
  // After nine pages 36 keys are listed and 30 + 9 = 39 exist, so the tenth page finds three and
  // gives no cursor. The bound of 100 only stops a walk that would never end.
  for (int step = 0; step < 100; ++step) {
    MemoryPage p = page(4, false, cursor);
    for (const ObjectKey& k : keys_of(p)) seen.push_back(k);
    // Between pages: a newer memory arrives and an already listed one goes.
    commit({{key_n(next_new), memory_body(plain_memory(next_new))}});
    ++next_new;
    if (!seen.empty()) commit({{seen.front(), tombstone_body()}});
    if (!p.next_cursor) break;
    cursor = p.next_cursor;
  }
  std::vector<ObjectKey> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, seen) << "strictly ascending, no repeats";
  // The comparison with the sorted copy would let equal neighbours pass. In a sorted list repeats
  // stand side by side, so this check is what rules them out.
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  for (uint64_t n = 10; n < 40; ++n) EXPECT_TRUE(std::binary_search(seen.begin(), seen.end(), key_n(n))) << n;
}

TEST_P(MemoryListTest, PredecessorChain) {
  MemoryDraft c = plain_memory(3), b = plain_memory(2);
  // The relates_to edge comes first, so the walk has to choose by the edge's type and not by its
  // place.
  c.edges_out = {Edge{key_n(9), "relates_to"}, Edge{key_n(2), "supersedes"}};
  b.edges_out = {Edge{key_n(1), "supersedes"}};
  commit({{key_n(1), memory_body(plain_memory(1))}, {key_n(2), memory_body(b)}, {key_n(3), memory_body(c)}});
  commit({{key_n(2), [&] {
             // The tombstone is made from the whole body of b and so keeps its edge to key 1,
             // without which the chain would end at key 2.
             store::DataBody t = memory_body(b);
             t.header.deleted = true;
             t.header.deleted_at = 1;
             return t;
           }()}});
  // The nearest predecessor comes first, and the key asked about is not in the list.
  EXPECT_EQ(*store->predecessor_keys(key_n(3)), (std::vector<ObjectKey>{key_n(2), key_n(1)}))
      << "a forgotten link is followed";
  EXPECT_TRUE(store->predecessor_keys(key_n(1))->empty());

  // Two memories that supersede each other: the walk stops at its cap.
  MemoryDraft x = plain_memory(50), y = plain_memory(51);
  x.edges_out = {Edge{key_n(51), "supersedes"}};
  y.edges_out = {Edge{key_n(50), "supersedes"}};
  commit({{key_n(50), memory_body(x)}, {key_n(51), memory_body(y)}});
  // The cap limits the length of the result and repeats are not removed: the 10000 entries come
  // from just two keys.
  EXPECT_EQ(store->predecessor_keys(key_n(50))->size(), 10000u);
}

TEST_P(MemoryListTest, GroupPiecesOnBothRoutes) {
  const ObjectKey g = key_n(10);
  commit({{key_n(10), piece_body(10, g, 0, 3)}, {key_n(11), piece_body(11, g, 1, 3)}, {key_n(12), piece_body(12, g, 2, 3)}});
  auto pieces = store->group_pieces(key_n(11));
  ASSERT_TRUE(pieces.ok() && pieces->has_value());
  EXPECT_EQ((*pieces)->keys, (std::vector<ObjectKey>{key_n(10), key_n(11), key_n(12)}));
  // The position is that of the key asked about, counted from zero, while the keys and texts cover
  // the whole group in piece order.
  EXPECT_EQ((*pieces)->position, 1u);
  EXPECT_EQ((*pieces)->pieces, 3u);
  EXPECT_EQ((*pieces)->texts[2], plain_memory(12).text);
  EXPECT_FALSE(store->group_pieces(key_n(404))->has_value());

  // With the index switched off, the pieces have to be found through the write they share. The
  // setting stays on for the rest of this test.
  reopen_with_env("TAVELQUORN_GROUP_INDEX", "0");
  auto same_write = store->group_pieces(key_n(12));
  ASSERT_TRUE(same_write.ok() && same_write->has_value());
  EXPECT_EQ((*same_write)->keys, (std::vector<ObjectKey>{key_n(10), key_n(11), key_n(12)}));
  EXPECT_EQ((*same_write)->position, 2u);
  // Piece 1 rewritten in a later write group: the member list is the fallback.
  commit({{key_n(11), piece_body(11, g, 1, 3)}});
  auto rewritten = store->group_pieces(key_n(10));
  ASSERT_TRUE(rewritten.ok() && rewritten->has_value());
  EXPECT_EQ((*rewritten)->keys, (std::vector<ObjectKey>{key_n(10), key_n(11), key_n(12)}));
}

TEST_P(MemoryListTest, GroupPieceKeysPlacesAndFlagsCandidates) {
  const ObjectKey g = key_n(10);
  // Written apart, so the pieces of one write do not settle it by themselves.
  commit({{key_n(10), piece_body(10, g, 0, 2)}});
  commit({{key_n(11), piece_body(11, g, 1, 2)}});
  auto clean = StoreTestPeer(*store).group_piece_keys(key_n(10));
  ASSERT_TRUE(clean.ok() && clean->has_value());
  EXPECT_EQ((*clean)->piece_keys, (std::vector<ObjectKey>{key_n(10), key_n(11)}));
  EXPECT_FALSE((*clean)->ambiguity);
  EXPECT_FALSE((*clean)->conflicted);
  EXPECT_EQ((*clean)->group_id, g);

  // A second piece 1 in the same partition, from another write.
  commit({{key_n(12), piece_body(12, g, 1, 2)}});
  // The first pass uses the store as it is and the second reopens it without the group index; both
  // have to report the same conflict.
  for (bool group_index : {true, false}) {
    if (!group_index) reopen_with_env("TAVELQUORN_GROUP_INDEX", "0");
    auto conflict = StoreTestPeer(*store).group_piece_keys(key_n(10));
    ASSERT_TRUE(conflict.ok() && conflict->has_value());
    // Index 1 now has two candidates, keys 11 and 12. Neither is picked, so only piece 0 is placed
    // and both are reported.
    EXPECT_EQ((*conflict)->piece_keys, (std::vector<ObjectKey>{key_n(10)})) << group_index;
    ASSERT_TRUE((*conflict)->ambiguity);
    EXPECT_EQ((*conflict)->ambiguity->candidates.size(), 2u);
    EXPECT_TRUE((*conflict)->conflicted);
  }
}

TEST_P(MemoryListTest, GroupPieceKeysPrefersThePiecesOfOneWrite) {
  const ObjectKey g = key_n(10);
  commit({{key_n(10), piece_body(10, g, 0, 2)}, {key_n(11), piece_body(11, g, 1, 2)}});
  // A stray copy of piece 1 from a later write does not unsettle the save.
  commit({{key_n(12), piece_body(12, g, 1, 2)}});
  // The write of key 11 also holds key 10, and together they fill both places, so key 12 is not
  // even reported as a candidate. In the test above the pieces were written apart, and the same
  // kind of copy is a conflict.
  auto keys = StoreTestPeer(*store).group_piece_keys(key_n(11));
  ASSERT_TRUE(keys.ok() && keys->has_value());
  EXPECT_EQ((*keys)->piece_keys, (std::vector<ObjectKey>{key_n(10), key_n(11)}));
  EXPECT_FALSE((*keys)->ambiguity);
  EXPECT_FALSE((*keys)->conflicted);
}

TEST_P(MemoryListTest, GroupPieceKeysAcrossPartitions) {
  auto work = store->partitions().create("work");
  ASSERT_TRUE(work.ok());
  const ObjectKey g = key_n(10);
  // Piece 1 was moved to another partition; piece 2 exists twice there.
  commit({{key_n(10), piece_body(10, g, 0, 3)}});
  commit({{key_n(11), piece_body(11, g, 1, 3, work->id)},
          {key_n(12), piece_body(12, g, 2, 3, work->id)},
          {key_n(13), piece_body(13, g, 2, 3, work->id)}});
  auto keys = StoreTestPeer(*store).group_piece_keys(key_n(10));
  ASSERT_TRUE(keys.ok() && keys->has_value());
  // Piece 1 has a single candidate and is placed although it lies in another partition. Piece 2
  // has two, keys 12 and 13, so it is left out and reported.
  EXPECT_EQ((*keys)->piece_keys, (std::vector<ObjectKey>{key_n(10), key_n(11)}));
  ASSERT_TRUE((*keys)->ambiguity);
  EXPECT_EQ((*keys)->ambiguity->candidates.size(), 2u);
  EXPECT_FALSE((*keys)->conflicted) << "the repeat is in the other partition";
}

TEST_P(MemoryListTest, MemoryGroupOfTagsAndRestorableEdges) {
  const ObjectKey g = key_n(10);
  MemoryDraft a = plain_memory(1);
  a.tags = {"x", "y"};
  a.edges_out = {Edge{key_n(2), "relates_to"}, Edge{key_n(3), "relates_to"}, Edge{key_n(2), "supersedes"}};
  commit({{key_n(1), memory_body(a)},
          {key_n(2), memory_body(plain_memory(2))},
          {key_n(3), memory_body(plain_memory(3))},
          {key_n(10), piece_body(10, g, 0, 2)}});
  commit({{key_n(3), tombstone_body()}, {key_n(10), [&] {
             // This tombstone keeps its sections, the group section among them, so the group can
             // still be read from it.
             store::DataBody t = piece_body(10, g, 0, 2);
             t.header.deleted = true;
             return t;
           }()}});

  EXPECT_EQ(store->memory_group_of(key_n(10)), g) << "a forgotten piece still names its group";
  EXPECT_FALSE(store->memory_group_of(key_n(1)));
  EXPECT_FALSE(store->memory_group_of(key_n(404)));

  // One shared tag is enough, case counts, and an empty list matches nothing.
  EXPECT_TRUE(store->has_any_tag(key_n(1), {"q", "y"}));
  EXPECT_FALSE(store->has_any_tag(key_n(1), {"X"}));
  EXPECT_FALSE(store->has_any_tag(key_n(1), {}));
  EXPECT_FALSE(store->has_any_tag(key_n(404), {"x"}));

  // Of the three edges one is left: the edge to key 3 goes because its target is forgotten, and
  // the supersedes edge goes although key 2 is still there.
  EXPECT_EQ(restorable_edges(load(key_n(1)), engine::StoreTestPeer(*store).key_index()),
            (std::vector<EdgeOnDisk>{{key_n(2).to_string(), "relates_to"}}));
}

TEST_P(MemoryListTest, NewestSourceRecord) {
  SyncSourceProvenance older, newer, deleted_flag;
  older.source_uri = "older";
  newer.source_uri = "newer";
  deleted_flag.user_deleted = true;
  // The source records are handed to the call directly; these commits only give the keys their
  // write order, key 1 first and then 2 and 3 together.
  commit({{key_n(1), memory_body(plain_memory(1))}});
  commit({{key_n(2), memory_body(plain_memory(2))}, {key_n(3), memory_body(plain_memory(3))}});

  // Key 50 was never stored, and a record for it alone gives no choice.
  EXPECT_FALSE(StoreTestPeer(*store).newest_source_record({{key_n(50), deleted_flag}}));
  // Only the record that will lose carries the flag, so finding it on the chosen state shows that
  // it was merged in, while the URI comes from the winner.
  older.user_deleted = true;
  auto chosen = StoreTestPeer(*store).newest_source_record({{key_n(1), older}, {key_n(2), newer}, {key_n(3), newer}});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->key, key_n(3)) << "equal write groups: the larger key";
  EXPECT_EQ(chosen->state.source_uri, "newer");
  EXPECT_TRUE(chosen->state.user_deleted) << "carried over from the older record";
}

// Every test runs twice, with false for the ordered key set and true for the filter index. Tests
// that never call page() do the same work both times.
INSTANTIATE_TEST_SUITE_P(OrderedSetAndFilterWalk, MemoryListTest, ::testing::Bool());

}  // namespace
}  // namespace tq::engine::testing
