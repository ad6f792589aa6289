// The one memory that holds a query's rarest word, found by the word search
// first and by meaning last, comes back from Store::recall whatever the
// store's size and k (from 2 on), unfiltered and filtered, beside the
// nearest memory; with k = 1 the answer is the first in fused order.
#include <gtest/gtest.h>

#include "common/rare_word_notes.h"
#include "engine/store_test_peer.h"
#include "engine/recall_order.h"
#include "recall_fixture.h"

namespace tq::engine {
namespace {

using testing::key_n;
using testing::MemoryDraft;
using testing::RecallStoreTest;

constexpr uint64_t kRareKey = 1'000'000;

class RareWordRecall : public RecallStoreTest, public ::testing::WithParamInterface<size_t> {
 protected:
  void SetUp() override {
    RecallStoreTest::SetUp();
    const size_t count = GetParam();
    std::vector<MemoryDraft> notes;
    for (size_t i = 0; i < count; ++i) {
      tq::testing::NoteDraft note = tq::testing::topic_note(i, count, testing::kWidth);
      MemoryDraft m = memory(std::move(note.text), std::move(note.embedding));
      m.tags = {"aero"};
      notes.push_back(std::move(m));
    }
    put_many(1, notes);
    tq::testing::NoteDraft rare = tq::testing::rare_word_note(testing::kWidth);
    MemoryDraft m = memory(std::move(rare.text), std::move(rare.embedding));
    m.tags = {"aero"};
    put(kRareKey, m);
  }

  // The first candidate of recall's fused order, as an unfiltered recall
  // without a reranker gathers it.
  ObjectKey first_in_fused_order(const std::string& query, const std::vector<float>& embedding) {
    const uint64_t pool = std::min<uint64_t>(engine::StoreTestPeer(store()).key_index().live_count(), 50);
    auto legs = StoreTestPeer(store()).search_both(embedding, pool, query);
    EXPECT_TRUE(legs.ok());
    auto round = StoreTestPeer(store()).vector_candidates(embedding, legs->text_hits, pool, false,
                                           &legs->vector_hits);
    EXPECT_TRUE(round.ok() && !round->candidates.empty());
    return round->candidates.front().key;
  }
};

TEST_P(RareWordRecall, TheRareWordsMemoryIsAmongTheResultsForEveryK) {
  const std::vector<float> query_vector = tq::testing::topic_axis(testing::kWidth);
  RecallFilter aero;
  aero.tags_any = {"aero"};
  const struct {
    const char* what;
    RecallFilter filter;
    uint64_t selective_keys;  // the filtered path's key limit; 0: the full gathering
  } paths[] = {{"unfiltered", RecallFilter{}, 0}, {"filtered, selective", aero, 20'000}, {"filtered, full", aero, 0}};
  for (const auto& path : paths) {
    engine::StoreTestPeer(store()).recall_settings().selective_recall_max_keys = path.selective_keys;
    for (const std::string& query : tq::testing::rare_word_queries()) {
      for (uint64_t k = 1; k <= 50; ++k) {
        SCOPED_TRACE(std::string(path.what) + ", \"" + query + "\", k = " + std::to_string(k));
        auto out = recall(query, query_vector, k, path.filter);
        ASSERT_TRUE(out.ok()) << out.error().to_string();
        const std::vector<RecallCandidate>& hits = out->candidates;
        ASSERT_EQ(hits.size(), std::min<uint64_t>(k, GetParam() + 1));
        if (k == 1) {
          if (path.filter.is_empty()) {
            EXPECT_EQ(hits.front().key, first_in_fused_order(query, query_vector));
          }
          continue;
        }
        EXPECT_TRUE(has(hits, kRareKey));
        EXPECT_TRUE(has(hits, 1)) << "the nearest memory keeps its place";
        for (size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i - 1].distance, hits[i].distance);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(StoreSizes, RareWordRecall, ::testing::Values(10, 1'000, 10'000));

}  // namespace
}  // namespace tq::engine
