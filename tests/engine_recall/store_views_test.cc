// The adapter that shows the store to the ranking pass, and
// the two search legs run side by side on a large enough store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "engine/shared_store.h"
#include "engine/store_ranking_view.h"
#include "engine/store_test_peer.h"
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

  RecallTimings timings;
  StoreRankingView view(store(), timings);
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

  view.add_load_us(3);
  EXPECT_EQ(timings.load_us, 3u);
  view.count_rerank_error();
  EXPECT_EQ(store().properties().rerank.errors, 1u);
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
  ASSERT_TRUE(StoreTestPeer(store()).commit(std::move(group)).ok());
  ASSERT_EQ(engine::StoreTestPeer(store()).sidecar().size(), 2000u);

  // The folder opened twice the same way, once with the legs side by side
  // and once one after the other. The word hits read the index of the store
  // they came from, so they are listed before it is closed.
  struct Found {
    std::vector<VectorHit> vector_hits;
    std::vector<TextHit> text_hits;
  };
  const auto search_opened_with = [&](bool parallel_legs) -> std::optional<Found> {
    store_.reset();
    StoreEnvironment env = default_environment();
    env.settings.recall_parallel = parallel_legs;
    store_ = testing::open_or_die(dir_.path(), testing::fixed_embedder(), env);
    EXPECT_EQ(engine::StoreTestPeer(store()).sidecar().size(), 2000u);
    auto search = StoreTestPeer(store()).search_both(axis(3), 50, "lighthouse");
    if (!search.ok()) return std::nullopt;
    return Found{search->vector_hits, search->text_hits.all()};
  };
  const std::optional<Found> parallel = search_opened_with(true);
  const std::optional<Found> sequential = search_opened_with(false);
  ASSERT_TRUE(parallel);
  ASSERT_TRUE(sequential);
  EXPECT_EQ(parallel->vector_hits, sequential->vector_hits);
  ASSERT_EQ(parallel->text_hits.size(), 200u);
  ASSERT_EQ(parallel->text_hits.size(), sequential->text_hits.size());
  const std::vector<TextHit>& parallel_hits = parallel->text_hits;
  const std::vector<TextHit>& sequential_hits = sequential->text_hits;
  for (size_t i = 0; i < parallel_hits.size(); ++i) EXPECT_EQ(parallel_hits[i].key, sequential_hits[i].key);
}

}  // namespace
}  // namespace tq::engine
