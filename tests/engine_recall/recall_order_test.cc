// The list operations of recall: rank maps, folding identical passages,
// collapsing a file's chunks, the cut that keeps the nearest, the final
// order and the distinct-word query.
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/recall_order.h"
#include "fts/fts_index.h"

namespace tq::engine {
namespace {

ObjectKey key_of(uint8_t id) {
  ObjectKey k{};
  k.bytes[15] = id;
  return k;
}

RecallCandidate saved(uint8_t id, float distance, std::string text = "") {
  RecallCandidate c;
  c.key = key_of(id);
  c.distance = distance;
  c.text = text.empty() ? "memory " + std::to_string(id) : std::move(text);
  return c;
}

RecallCandidate chunk(uint8_t id, float distance, std::string uri, std::string text = "") {
  RecallCandidate c = saved(id, distance, std::move(text));
  c.provenance = ranking::ChunkProvenance{"conn", std::move(uri)};
  return c;
}

std::vector<uint8_t> ids(const std::vector<RecallCandidate>& list) {
  std::vector<uint8_t> out;
  for (const auto& c : list) out.push_back(c.key.bytes[15]);
  return out;
}

TEST(RecallOrderTest, CompetitionRanks) {
  const std::vector<TextHit> hits = {{key_of(1), 3.0f}, {key_of(2), 2.0f}, {key_of(3), 2.0f}, {key_of(4), 1.0f}};
  const RankMap ranks = text_rank_map(hits);
  EXPECT_EQ(ranks.at(key_of(1)), 1u);
  EXPECT_EQ(ranks.at(key_of(2)), 2u);
  EXPECT_EQ(ranks.at(key_of(3)), 2u);
  EXPECT_EQ(ranks.at(key_of(4)), 4u);
  // A key met twice keeps the rank of its last hit.
  EXPECT_EQ(text_rank_map({{key_of(1), 3.0f}, {key_of(2), 2.0f}, {key_of(1), 1.0f}}).at(key_of(1)), 3u);
}

// A word search of common words ranks most of a store: every hit keeps its
// rank however far the map grew, and keys it never saw have none.
TEST(RecallOrderTest, RankMapsOfLongHitListsAndGrownMaps) {
  std::vector<TextHit> hits;
  for (uint32_t i = 0; i < 5000; ++i) {
    ObjectKey k{};
    k.bytes[0] = static_cast<uint8_t>(i >> 8);
    k.bytes[15] = static_cast<uint8_t>(i);
    hits.push_back({k, static_cast<float>(5000 - i / 3)});  // runs of three equal scores
  }
  const RankMap ranks = text_rank_map(hits);
  ASSERT_EQ(ranks.size(), hits.size());
  for (uint32_t i = 0; i < hits.size(); ++i) EXPECT_EQ(ranks.at(hits[i].key), i / 3 * 3 + 1) << i;
  ObjectKey unseen{};
  unseen.bytes[7] = 1;
  EXPECT_FALSE(ranks.contains(unseen));
  EXPECT_THROW((void)ranks.at(unseen), std::out_of_range);

  RankMap grown;
  EXPECT_EQ(grown.find(hits[0].key), grown.end());
  for (uint32_t i = 0; i < 100; ++i) grown.assign(hits[i].key, i + 1);
  grown.assign(hits[0].key, 7);
  EXPECT_EQ(grown.size(), 100u);
  EXPECT_EQ(grown.at(hits[0].key), 7u);
  for (uint32_t i = 1; i < 100; ++i) EXPECT_EQ(grown.at(hits[i].key), i + 1) << i;
}

TEST(RecallOrderTest, FoldKeepsTheNearestCopyOrTheShorterUriOnATie) {
  const std::string text = "// lib.rs:3-4\nthe same passage  ";
  std::vector<RecallCandidate> list = {chunk(1, 0.5f, "long/path/a.md", text), saved(2, 0.1f),
                                       chunk(3, 0.5f, "b.md", "the same passage"), chunk(4, 0.2f, "c.md", text)};
  list[0].authoritative = true;
  const auto folded = fold_identical_passages(list);
  ASSERT_EQ(ids(folded), (std::vector<uint8_t>{4, 2}));
  const RecallCandidate& kept = folded[0];
  EXPECT_EQ(kept.folded, 2u);
  EXPECT_TRUE(kept.authoritative);
  EXPECT_EQ(kept.also_in, (std::vector<ranking::ChunkProvenance>{{"conn", "b.md"}, {"conn", "long/path/a.md"}}));

  // Equal distances: the shorter URI wins.
  const auto tie = fold_identical_passages({chunk(1, 0.5f, "long/a.md", "p"), chunk(2, 0.5f, "b.md", "p")});
  ASSERT_EQ(ids(tie), (std::vector<uint8_t>{2}));
  EXPECT_EQ(tie[0].also_in, (std::vector<ranking::ChunkProvenance>{{"conn", "long/a.md"}}));
  // A chunk whose passage is empty stays unfolded.
  EXPECT_EQ(fold_identical_passages({chunk(1, 0.5f, "a", "\n"), chunk(2, 0.5f, "b", "\n")}).size(), 2u);
}

TEST(RecallOrderTest, CollapseKeepsEachFilesBestChunkWhereTheFileFirstAppears) {
  const std::vector<RecallCandidate> list = {chunk(1, 0.4f, "a.md"), saved(2, 0.3f), chunk(3, 0.1f, "a.md"),
                                             chunk(4, 0.2f, "a.md"), chunk(5, 0.5f, "b.md")};
  const CollapsedList collapsed = collapse_source_chunks(list);
  EXPECT_EQ(ids(collapsed.candidates), (std::vector<uint8_t>{3, 2, 5}));
  EXPECT_EQ(collapsed.collapsed, 2u);
  EXPECT_EQ(count_distinct_sources(list), 3u);
}

TEST(RecallOrderTest, CollapseAndTakeNearestFillsUpToK) {
  const std::vector<RecallCandidate> list = {chunk(1, 0.4f, "a.md"), chunk(2, 0.3f, "a.md"), chunk(3, 0.35f, "a.md"),
                                             saved(4, 0.6f), chunk(5, 0.5f, "b.md"), saved(6, 0.05f)};
  const CollapsedList taken = collapse_and_take_nearest(list, 3);
  // take_with_nearest(3) = 6, 2, 3 (6 took the place of the farthest, 1);
  // a.md once (its best chunk, 2), so 3 is folded; then filled from the
  // start of the whole list: 4 is the first newcomer.
  EXPECT_EQ(ids(taken.candidates), (std::vector<uint8_t>{6, 2, 4}));
  EXPECT_EQ(taken.collapsed, 1u);
}

TEST(RecallOrderTest, TakeWithNearestOnlyFromTwoOn) {
  const std::vector<RecallCandidate> list = {saved(1, 0.5f), saved(2, 0.4f), saved(3, 0.1f)};
  EXPECT_EQ(ids(ranking::take_with_nearest(list, 1)), (std::vector<uint8_t>{1}));
  EXPECT_EQ(ids(ranking::take_with_nearest(list, 2)), (std::vector<uint8_t>{3, 2}));
}

TEST(RecallOrderTest, EqualDistancesFollowTheTextHashNotTheInputOrder) {
  std::vector<RecallCandidate> a = {saved(1, 0.2f, "alpha"), saved(2, 0.2f, "beta"), saved(3, 0.2f, "gamma"),
                                    saved(4, 0.1f, "near")};
  std::vector<RecallCandidate> b = {a[2], a[3], a[1], a[0]};
  order_by_distance(a);
  order_by_distance(b);
  EXPECT_EQ(ids(a), ids(b));
  EXPECT_EQ(a[0].key, key_of(4));
  for (size_t i = 2; i < a.size(); ++i) EXPECT_LE(fts::fnv1a64(a[i - 1].text), fts::fnv1a64(a[i].text));
}

TEST(RecallOrderTest, DistinctWordQuery) {
  EXPECT_EQ(distinct_word_query("The cat, the CAT and Ünïcode-words 42!", 64), "the cat and ünïcode words 42");
  EXPECT_EQ(distinct_word_query("a b c d", 2), "a b");
  EXPECT_EQ(distinct_word_query("  ", 64), "");
  // Vowel signs (alphabetic marks) stay inside their word.
  EXPECT_EQ(distinct_word_query("\u0939\u093F\u0902\u0926\u0940 text", 64), "\u0939\u093F\u0902\u0926\u0940 text");
}

TEST(RecallOrderTest, ChunkDisplayTextDropsOnlyALeadingCodeLocationLine) {
  struct Case {
    std::string_view text;
    std::string_view display;
  };
  const Case cases[] = {
      {"// lib.rs:10-42\nfn main() {}\n", "fn main() {}\n"},
      {"// (unknown file):3-9\nbody", "// (unknown file):3-9\nbody"},
      {"// lib.rs:10-\nbody", "// lib.rs:10-\nbody"},
      {"//  lib.rs:1-2\nbody", "//  lib.rs:1-2\nbody"},
      {"first  \r\nsecond \t\nthird", "first\nsecond\nthird"},
      {"\n\r\nbody", "body"},
      {"// a.sh:1-2", ""},
      {"body\n<!-- not first -->", "body\n<!-- not first -->"},
  };
  for (const Case& c : cases) EXPECT_EQ(chunk_display_text(c.text), c.display) << c.text;
}

}  // namespace
}  // namespace tq::engine
