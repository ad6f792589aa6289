// Store::recall on real store folders: the empty and k = 0 cases, the
// full-text leg finding what the vectors cannot, admission (superseded,
// pending, hidden), filtered recall through both gatherings, folding and
// collapsing of connector chunks, the pool's widening, the memory day and
// the date slot.
#include <gtest/gtest.h>

#include "engine/recall_dates.h"
#include "engine/store_test_peer.h"
#include "recall_fixture.h"

namespace tq::engine {
namespace {

using testing::key_n;
using testing::MemoryDraft;
using testing::RecallStoreTest;

TEST_F(RecallStoreTest, EmptyStoreAndZeroKGiveNothing) {
  auto empty = recall("anything", axis(0), 5);
  ASSERT_TRUE(empty.ok()) << empty.error().to_string();
  EXPECT_TRUE(empty->candidates.empty());
  EXPECT_EQ(empty->collapsed_chunks, 0u);
  EXPECT_EQ(empty->folded_identical, 0u);

  put(1, memory("one", axis(0)));
  auto zero = recall("one", axis(0), 0);
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->candidates.empty());
}

// Labelled fixture: 200 memories near the query vector and one answer whose
// vector points away from it. Only its words can bring it back.
TEST_F(RecallStoreTest, FullTextLegAloneFindsTheAnswer) {
  for (uint64_t n = 1; n <= 200; ++n)
    put(n, memory("routine note " + std::to_string(n) + " about the weekly sync", axis(0, 0.001f * n)));
  std::vector<float> away(testing::kWidth, 0.0f);
  away[4] = -1.0f;
  put(500, memory("the gate code for the boathouse is zephyrine", away));

  auto by_words = recall("zephyrine boathouse", axis(0), 5);
  ASSERT_TRUE(by_words.ok()) << by_words.error().to_string();
  EXPECT_TRUE(has(by_words->candidates, 500));
  EXPECT_EQ(by_words->candidates.size(), 5u);

  auto without_words = recall("", axis(0), 5);
  ASSERT_TRUE(without_words.ok());
  EXPECT_FALSE(has(without_words->candidates, 500));
  // Without ranking the result comes nearest first.
  for (size_t i = 1; i < without_words->candidates.size(); ++i)
    EXPECT_LE(without_words->candidates[i - 1].distance, without_words->candidates[i].distance);
}

TEST_F(RecallStoreTest, SupersededPendingAndHiddenMemoriesAreNeverReturned) {
  auto partition = store().partitions().create("private");
  ASSERT_TRUE(partition.ok()) << partition.error().to_string();

  put(1, memory("old plan", axis(0, 0.01f)), {Edge{key_n(2), std::string(kSupersedes)}});
  MemoryDraft newer = memory("new plan", axis(0, 0.3f));
  newer.edges_out = {Edge{key_n(1), std::string(kSupersedes)}};
  put(2, newer);
  MemoryDraft pending = memory("inferred plan", axis(0, 0.0f));
  pending.pending = true;
  put(3, pending);
  MemoryDraft hidden = memory("hidden plan", axis(0, 0.02f));
  hidden.partition = partition->id;
  put(4, hidden);
  put(5, memory("other", axis(3)));

  RecallOptions options;
  options.hidden_partitions = {partition->id};
  auto out = recall("plan", axis(0), 5, {}, options);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_TRUE(has(out->candidates, 2));
  EXPECT_FALSE(has(out->candidates, 1));
  EXPECT_FALSE(has(out->candidates, 3));
  EXPECT_FALSE(has(out->candidates, 4));

  // Without the hiding, and once the newer memory is forgotten, both return.
  forget(2);
  auto after = recall("plan", axis(0), 5);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(has(after->candidates, 1));
  EXPECT_TRUE(has(after->candidates, 4));
  EXPECT_FALSE(has(after->candidates, 3));
}

TEST_F(RecallStoreTest, SelectiveAndFullGatheringAgreeAtTheKeyLimit) {
  for (uint64_t n = 1; n <= 40; ++n) {
    MemoryDraft m = memory("note " + std::to_string(n), axis(n % 3, 0.01f * n));
    if (n % 2 == 0) m.tags = {"even"};
    put(n, m);
  }
  RecallFilter filter;
  filter.tags_any = {"even"};

  engine::StoreTestPeer(store()).recall_settings().selective_recall_max_keys = 20;  // exactly the matching keys
  auto selective = recall("note", axis(0), 6, filter);
  ASSERT_TRUE(selective.ok()) << selective.error().to_string();
  EXPECT_EQ(selective->timings.selected_keys, 20u);

  engine::StoreTestPeer(store()).recall_settings().selective_recall_max_keys = 19;  // one short: the full gathering
  auto full = recall("note", axis(0), 6, filter);
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  EXPECT_EQ(full->timings.selected_keys, 0u);

  EXPECT_EQ(keys(selective->candidates), keys(full->candidates));
  ASSERT_EQ(full->candidates.size(), 6u);
  for (const auto& c : full->candidates) EXPECT_EQ(c.tags, std::vector<std::string>{"even"});

  RecallFilter none;
  none.tags_any = {"missing"};
  auto nothing = recall("note", axis(0), 6, none);
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->candidates.empty());
  EXPECT_EQ(store().filter_index_count(none, {}).value(), 0u);
  EXPECT_EQ(store().filter_index_count(filter, {}).value(), 20u);
}

TEST_F(RecallStoreTest, AFilteredRecallNeedsTheFilterIndex) {
  put(1, memory("note", axis(0)));
  StoreTestPeer(store()).derived().filter_index.reset();
  RecallFilter filter;
  filter.tags_any = {"nothing-matches"};
  auto out = recall("note", axis(0), 3, filter);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().is(EngineError::Kind::RecoveryRequired));
  EXPECT_EQ(out.error().message(), "the filter index was not built at open");
  EXPECT_FALSE(store().filter_index_count(filter, {}).ok());
  EXPECT_TRUE(recall("note", axis(0), 3).ok());  // the unfiltered path does without it
}

TEST_F(RecallStoreTest, CollapseAndDedupeOfConnectorChunks) {
  const auto chunk = [](std::string uri, std::string text, std::vector<float> v) {
    MemoryDraft m = memory(std::move(text), std::move(v));
    m.provenance = ChunkProvenance{"docs", std::move(uri)};
    return m;
  };
  put(1, chunk("guide.md", "part one of the guide", axis(0, 0.05f)));
  put(2, chunk("guide.md", "part two of the guide", axis(0, 0.01f)));
  put(3, chunk("guide.md", "part three of the guide", axis(0, 0.1f)));
  put(4, memory("a saved note", axis(0, 0.2f)));
  put(5, chunk("a/copy.md", "shared passage", axis(0, 0.3f)));
  put(6, chunk("b.md", "shared passage", axis(0, 0.3f)));

  RecallOptions collapse;
  collapse.collapse_sources = true;
  auto collapsed = recall("guide", axis(0), 3, {}, collapse);
  ASSERT_TRUE(collapsed.ok()) << collapsed.error().to_string();
  ASSERT_EQ(collapsed->candidates.size(), 3u);
  EXPECT_EQ(collapsed->candidates[0].key, key_n(2));  // the file's nearest chunk
  EXPECT_FALSE(has(collapsed->candidates, 1));
  EXPECT_FALSE(has(collapsed->candidates, 3));
  EXPECT_EQ(collapsed->collapsed_chunks, 2u);

  RecallOptions dedupe;
  dedupe.dedupe_identical = true;
  auto folded = recall("shared passage", axis(0), 6, {}, dedupe);
  ASSERT_TRUE(folded.ok());
  EXPECT_TRUE(has(folded->candidates, 6));  // equal distances: the shorter URI
  EXPECT_FALSE(has(folded->candidates, 5));
  EXPECT_EQ(folded->folded_identical, 1u);
  for (const auto& c : folded->candidates) {
    if (c.key == key_n(6)) {
      EXPECT_EQ(c.also_in, (std::vector<ranking::ChunkProvenance>{{"docs", "a/copy.md"}}));
    }
  }
}

// The pool widens while too few candidates survive admission, folding and
// the filter: twofold unfiltered, fourfold through the full filtered
// gathering, never past the live count or, once folding had k candidates,
// past 50 x k, and not at all once the vector search ran out. Each pass is
// one fusion of the two legs; the queries match no word, so only vectors
// take part.
TEST_F(RecallStoreTest, PendingMemoriesNearestTheQueryWidenThePoolTwofold) {
  std::vector<MemoryDraft> pending;
  for (uint64_t n = 1; n <= 120; ++n) {
    MemoryDraft m = memory("unreviewed inference " + std::to_string(n), axis(0, 0.002f * static_cast<float>(n)));
    m.pending = true;
    pending.push_back(m);
  }
  put_many(1, pending);
  put(500, memory("the one reviewed memory", axis(0, 0.9f)));

  auto found = recall("zzqx", axis(0), 1);
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  // 50 pending, then 100 pending, then all 121 live: the memory is found.
  EXPECT_EQ(found->timings.passes, 3u);
  EXPECT_EQ(keys(found->candidates), std::vector<ObjectKey>{key_n(500)});
}

TEST_F(RecallStoreTest, AnExhaustedVectorSearchStopsTheWidening) {
  std::vector<MemoryDraft> pending;
  for (uint64_t n = 1; n <= 30; ++n) {
    MemoryDraft m = memory("unreviewed inference " + std::to_string(n), axis(0, 0.002f * static_cast<float>(n)));
    m.pending = true;
    pending.push_back(m);
  }
  put_many(1, pending);
  // Live memories that the vector search cannot reach.
  std::vector<MemoryDraft> without_vectors;
  for (uint64_t n = 0; n < 100; ++n) {
    MemoryDraft m = memory("a note without a vector " + std::to_string(n), {});
    m.embedding.reset();
    without_vectors.push_back(m);
  }
  put_many(100, without_vectors);

  auto found = recall("zzqx", axis(0), 1);
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  EXPECT_EQ(found->timings.passes, 1u);
  EXPECT_TRUE(found->candidates.empty());
}

TEST_F(RecallStoreTest, ARareFilterWidensTheFullGatheringFourfold) {
  std::vector<MemoryDraft> memories;
  for (uint64_t n = 1; n <= 300; ++n) {
    const bool rare = n > 297;
    MemoryDraft m = memory("note " + std::to_string(n),
                           axis(0, rare ? 3.0f + 0.1f * static_cast<float>(n - 297) : 0.002f * static_cast<float>(n)));
    m.tags = {rare ? "rare" : "common"};
    memories.push_back(m);
  }
  put_many(1, memories);
  RecallFilter filter;
  filter.tags_any = {"rare"};
  engine::StoreTestPeer(store()).recall_settings().selective_recall_max_keys = 2;  // 3 match: the full gathering

  auto found = recall("zzqx", axis(0), 3, filter);
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  const RecallTimings timings = found->timings;
  EXPECT_EQ(timings.selected_keys, 0u);
  // 50, then 200, then all 300: the three rare memories, nearest first.
  EXPECT_EQ(timings.passes, 3u);
  EXPECT_EQ(keys(found->candidates), (std::vector<ObjectKey>{key_n(298), key_n(299), key_n(300)}));
}

TEST_F(RecallStoreTest, FoldingStopsTheWideningAtFiftyTimesK) {
  std::vector<MemoryDraft> chunks;
  for (uint64_t n = 1; n <= 150; ++n) {
    MemoryDraft m = memory("the passage every export repeats", axis(0, 0.002f * static_cast<float>(n)));
    m.provenance = ChunkProvenance{"exports", "copy-" + std::to_string(1000 + n) + ".md"};
    chunks.push_back(m);
  }
  put_many(1, chunks);
  put(500, memory("a passage of its own", axis(0, 0.9f)));

  RecallOptions dedupe;
  dedupe.dedupe_identical = true;
  auto found = recall("zzqx", axis(0), 2, {}, dedupe);
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  // 50 copies fold into one, then 100 do, and 100 is 50 x k: the widening
  // stops short of the live count and of the passage of its own.
  EXPECT_EQ(found->timings.passes, 2u);
  ASSERT_EQ(found->candidates.size(), 1u);
  EXPECT_EQ(found->candidates[0].key, key_n(1));
  EXPECT_EQ(found->folded_identical, 99u);
  EXPECT_EQ(found->candidates[0].also_in.size(), 99u);
}

TEST_F(RecallStoreTest, MemoryDayReadsStampsTagsAndTheFirstPieceWithinTheBudget) {
  MemoryDraft first = memory("[2024-03-05] standup, part one", axis(0));
  first.group = MemoryGroupRef{key_n(10), 0};
  put(10, first);
  MemoryDraft second = memory("part two without a date", axis(1));
  second.group = MemoryGroupRef{key_n(10), 1};
  put(11, second);

  const int64_t march5 = base::days_from_civil({2024, 3, 5});
  EXPECT_EQ(store().memory_day(key_n(99), "[2024-03-05] x", {}, nullptr), march5);
  EXPECT_EQ(store().memory_day(key_n(99), "x", {"src_date_ms:86400000"}, nullptr), 1);

  uint64_t budget = 2;
  EXPECT_EQ(store().memory_day(key_n(11), "part two without a date", {}, &budget), march5);
  EXPECT_EQ(budget, 1u);
  EXPECT_EQ(store().memory_day(key_n(10), "part one", {}, &budget), std::nullopt);  // a first piece
  EXPECT_EQ(budget, 0u);
  EXPECT_EQ(store().memory_day(key_n(11), "part two without a date", {}, &budget), std::nullopt);
  EXPECT_EQ(store().memory_day(key_n(11), "[2024-03-05]", {}, &budget), march5);  // free

  // Without the group index the first piece is found by its write group.
  store::GroupBuilder group;
  MemoryDraft a = memory("[2023-01-02] first", axis(2));
  a.group = MemoryGroupRef{key_n(20), 0};
  MemoryDraft b = memory("second", axis(3));
  b.group = MemoryGroupRef{key_n(20), 1};
  group.add(store::record_type::kMemory, key_n(20), testing::memory_body(a));
  group.add(store::record_type::kMemory, key_n(21), testing::memory_body(b));
  ASSERT_TRUE(StoreTestPeer(store()).commit(std::move(group)).ok());
  StoreTestPeer(store()).derived().filter_index.reset();
  EXPECT_EQ(store().memory_day(key_n(21), "second", {}, nullptr), base::days_from_civil({2023, 1, 2}));
}

TEST_F(RecallStoreTest, DateSlotBringsTheQueriedDayIntoTheFirstFive) {
  for (uint64_t n = 1; n <= 8; ++n) put(n, memory("meeting notes " + std::to_string(n), axis(0, 0.01f * n)));
  put(50, memory("[2023-10-01] meeting notes from the offsite", axis(0, 0.9f)));

  RecallOptions options;
  options.as_of = base::CivilDate{2023, 10, 2};
  // No query word is the offsite note's alone: its words alone would keep
  // it among the results, date slot or not.
  auto out = recall("meeting notes yesterday", axis(0), 6, {}, options);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_EQ(out->candidates.size(), 6u);
  EXPECT_EQ(out->candidates[4].key, key_n(50));

  engine::StoreTestPeer(store()).recall_settings().date_slot = false;
  auto off = recall("meeting notes yesterday", axis(0), 6, {}, options);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(has(off->candidates, 50));
}

}  // namespace
}  // namespace tq::engine

namespace tq::engine {
namespace {

// A filtered recall applies the whole filter and the hidden partitions, on
// both gatherings, and the empty-result count agrees.
TEST_F(RecallStoreTest, FilteredRecallAppliesScopeDatesAndHiddenPartitions) {
  auto archive = store().partitions().create("archive");
  ASSERT_TRUE(archive.ok());
  const auto chunk = [](uint64_t n, std::vector<std::string> tags) {
    MemoryDraft m = memory("chunk " + std::to_string(n), axis(0, 0.01f * static_cast<float>(n)));
    m.provenance = ChunkProvenance{"notes", "dir/" + std::to_string(n) + ".md"};
    m.tags = std::move(tags);
    return m;
  };
  put(1, chunk(1, {"src_date_ms:1000"}));
  put(2, chunk(2, {"src_date_ms:5000"}));
  put(3, chunk(3, {"src_date_ms:9000"}));
  put(4, memory("saved 4", axis(0, 0.04f)));
  MemoryDraft hidden = chunk(5, {"src_date_ms:5000"});
  hidden.partition = archive->id;
  put(5, hidden);

  RecallFilter filter;
  filter.scope = ScopeConnector{"notes"};
  filter.created_after = 5000;
  filter.created_before = 9000;
  RecallOptions options;
  options.hidden_partitions = {archive->id};
  for (uint64_t max_keys : {5000u, 0u}) {  // selective, then the full gathering
    engine::StoreTestPeer(store()).recall_settings().selective_recall_max_keys = max_keys;
    auto out = recall("chunk", axis(0), 5, filter, options);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(keys(out->candidates), std::vector<ObjectKey>{key_n(2)}) << max_keys;
  }
  EXPECT_EQ(store().filter_index_count(filter, options.hidden_partitions).value(), 1u);
  EXPECT_EQ(store().filter_index_count(filter, {}).value(), 2u);
}

}  // namespace
}  // namespace tq::engine

namespace tq::engine {
namespace {

// Without ranking: k = 1 keeps the fused leader; from k = 2 on the nearest
// candidate of all is kept and the result comes nearest first.
TEST_F(RecallStoreTest, UnrankedCutKeepsTheNearestFromTwoOn) {
  put(1, memory("unrelated words", axis(0, 0.0f)));             // nearest, no text match
  put(2, memory("the walrus memo", axis(0, 0.2f)));             // second by vector, first by text
  for (uint64_t n = 3; n <= 8; ++n) put(n, memory("walrus " + std::to_string(n), axis(0, 0.3f + 0.1f * n)));

  auto one = recall("walrus memo", axis(0), 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(keys(one->candidates), std::vector<ObjectKey>{key_n(2)});

  auto two = recall("walrus memo", axis(0), 2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(keys(two->candidates), (std::vector<ObjectKey>{key_n(1), key_n(2)}));
}

}  // namespace
}  // namespace tq::engine
