// The adapters that show the store to the ranking and reasoning passes, and
// the two search legs run side by side on a large enough store.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/shared_store.h"
#include "engine/store_ranking_view.h"
#include "recall_fixture.h"

namespace tq::engine {
namespace {

using testing::key_n;
using testing::MemoryDraft;
using testing::RecallStoreTest;

TEST_F(RecallStoreTest, RankingViewNeighboursAndGroupDetail) {
  MemoryDraft first = memory("first half", axis(0));
  first.group = MemoryGroupRef{key_n(10), 0};
  MemoryDraft second = memory("second half", axis(1));
  second.group = MemoryGroupRef{key_n(10), 1};
  put(10, first);
  put(11, second);
  put(12, memory("whole", axis(2)));

  StoreRankingView view(store());
  EXPECT_EQ(view.memory_key_before(key_n(11)), key_n(10));
  EXPECT_EQ(view.memory_key_after(key_n(11)), key_n(12));
  EXPECT_EQ(view.memory_key_before(key_n(10)), std::nullopt);
  EXPECT_EQ(view.memory_key_after(key_n(12)), std::nullopt);

  auto detail = view.object_detail(key_n(11));
  ASSERT_TRUE(detail.ok());
  ASSERT_TRUE(detail->has_value());
  EXPECT_EQ((*detail)->piece_keys, (std::vector<ObjectKey>{key_n(10), key_n(11)}));
  EXPECT_EQ(ranking::join_text_parts(**detail), "first half second half");
  EXPECT_FALSE(view.object_detail(key_n(12)).value().has_value());
  EXPECT_FALSE(view.object_detail(key_n(99)).value().has_value());

  recall_scratch_reset(0);
  view.add_load_us(3);
  EXPECT_EQ(recall_scratch_take().load_us, 3u);
  view.count_rerank_error();
  EXPECT_EQ(store().rerank_errors().load(), 1u);
}

TEST_F(RecallStoreTest, ReasoningViewRecallsWithTheRecallsOwnKAndFilter) {
  for (uint64_t n = 1; n <= 6; ++n) {
    MemoryDraft m = memory("fact " + std::to_string(n), axis(0, 0.1f * n));
    if (n <= 3) m.tags = {"keep"};
    put(n, m);
  }
  SharedStore shared(std::move(store_), false);
  RecallFilter filter;
  filter.tags_any = {"keep"};
  StoreReasoningView view(shared, 2, filter);
  {
    auto hold = view.hold();
    auto hits = hold->recall_plain("fact", axis(0));
    ASSERT_TRUE(hits.ok()) << hits.error().to_string();
    ASSERT_EQ(hits->size(), 2u);
    for (const auto& c : *hits) EXPECT_EQ(c.tags, std::vector<std::string>{"keep"});
    auto loaded = hold->load_object(key_n(5));
    ASSERT_TRUE(loaded.ok());
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->text, "fact 5");
  }
  EXPECT_FALSE(view.embed_query("no model here").has_value());

  EXPECT_EQ(view.source_date_of({"src_date_ms:86400000"}, "[2024-03-05] x", 0),
            (reasoning::ObjectDate{"1970-01-02T00:00:00Z", "source"}));
  EXPECT_EQ(view.source_date_of({}, "[2024-03-05] x", 0), (reasoning::ObjectDate{"2024-03-05T00:00:00Z", "stamp"}));
  EXPECT_EQ(view.source_date_of({}, "x", 1000), (reasoning::ObjectDate{"1970-01-01T00:00:01Z", "indexed"}));
}

// From 2000 vectors up the two legs run on two threads; the answer must be
// the one the sequential search gives.
TEST_F(RecallStoreTest, ParallelAndSequentialSearchAgree) {
  store::GroupBuilder group;
  for (uint64_t n = 1; n <= 2000; ++n) {
    MemoryDraft m = memory("item " + std::to_string(n) + (n % 10 == 0 ? " lighthouse" : ""),
                           axis(n % 8, 0.0005f * static_cast<float>(n)));
    group.add(store::record_type::kMemory, key_n(n), testing::memory_body(m));
  }
  ASSERT_TRUE(store().commit_and_index(std::move(group)).ok());
  ASSERT_EQ(store().sidecar().size(), 2000u);

  ::unsetenv("TAVELQUORN_RECALL_PARALLEL");
  auto parallel = store().search_both(axis(3), 50, "lighthouse");
  ::setenv("TAVELQUORN_RECALL_PARALLEL", " 0 ", 1);
  auto sequential = store().search_both(axis(3), 50, "lighthouse");
  ::unsetenv("TAVELQUORN_RECALL_PARALLEL");
  ASSERT_TRUE(parallel.ok());
  ASSERT_TRUE(sequential.ok());
  EXPECT_EQ(parallel->vector_hits, sequential->vector_hits);
  ASSERT_EQ(parallel->text_hits.size(), 200u);
  ASSERT_EQ(parallel->text_hits.size(), sequential->text_hits.size());
  for (size_t i = 0; i < parallel->text_hits.size(); ++i)
    EXPECT_EQ(parallel->text_hits[i].key, sequential->text_hits[i].key);
}

}  // namespace
}  // namespace tq::engine
