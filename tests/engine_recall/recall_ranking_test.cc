// Recall with a reranker installed: when the ranking pass runs (and when the
// ranking-off switch or the filtered-recall setting keeps it away), and the
// rerank exchange that lets the reranker run outside the store lock.
#include <gtest/gtest.h>

#include "recall_fixture.h"

namespace tq::engine {
namespace {

using testing::RecallStoreTest;

// Scores passages by one word: a passage that holds it scores 1, others 0.
class WordReranker : public models::RerankModel {
 public:
  explicit WordReranker(std::string word) : word_(std::move(word)) {}
  Result<std::vector<float>, std::string> score(const std::string&, const std::vector<std::string>& passages) override {
    ++calls;
    std::vector<float> out;
    for (const std::string& p : passages) out.push_back(p.find(word_) != std::string::npos ? 1.0f : 0.0f);
    return out;
  }
  bool fits(const std::string&, const std::string&) override { return true; }
  std::optional<std::pair<uint64_t, uint32_t>> pair_tokens(const std::string&, const std::string&) override {
    return std::pair<uint64_t, uint32_t>{16, 512};
  }
  int calls = 0;

 private:
  std::string word_;
};

class RecallRankingTest : public RecallStoreTest {
 protected:
  void SetUp() override {
    RecallStoreTest::SetUp();
    for (uint64_t n = 1; n <= 12; ++n) {
      testing::MemoryDraft m = memory("entry " + std::to_string(n), axis(0, 0.05f * n));
      if (n % 2 == 0) m.tags = {"even"};
      put(n, m);
    }
    put(40, memory("entry holding the answer", axis(0, 0.9f)));
    reranker_ = std::make_shared<WordReranker>("answer");
    store().recall_settings().ranking = ranking::RankingSettings::with_reranker(ranking::RankingSettings{}, reranker_);
  }
  void TearDown() override { rerank_exchange_clear(); }

  std::vector<RerankRequest> recorded_by(const RecallFilter& filter) {
    rerank_exchange_record();
    auto out = recall("entry answer", axis(0), 5, filter);
    EXPECT_TRUE(out.ok());
    return rerank_exchange_take();
  }

  std::shared_ptr<WordReranker> reranker_;
};

TEST_F(RecallRankingTest, TheRankingPassRunsUnlessSwitchedOff) {
  auto ranked = recall("entry answer", axis(0), 5);
  ASSERT_TRUE(ranked.ok()) << ranked.error().to_string();
  EXPECT_EQ(reranker_->calls, 1);
  EXPECT_EQ(ranked->candidates.size(), 5u);

  const bool previous = set_ranking_off();
  auto plain = recall("entry answer", axis(0), 5);
  restore_ranking_off(previous);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(reranker_->calls, 1);
  for (size_t i = 1; i < plain->candidates.size(); ++i)
    EXPECT_LE(plain->candidates[i - 1].distance, plain->candidates[i].distance);
}

TEST_F(RecallRankingTest, FilteredRecallRanksOnlyWhenAllowed) {
  RecallFilter filter;
  filter.tags_any = {"even"};
  EXPECT_EQ(recorded_by(filter).size(), 1u);
  store().recall_settings().rerank_filtered = false;
  EXPECT_TRUE(recorded_by(filter).empty());
  EXPECT_EQ(recorded_by(RecallFilter{}).size(), 1u);  // an unfiltered one still ranks
}

TEST_F(RecallRankingTest, RecordedRequestsAreScoredOutsideAndReplayedOnce) {
  // Recording: the pass declines, so the result is in distance order.
  rerank_exchange_record();
  auto first = recall("entry answer", axis(0), 5);
  std::vector<RerankRequest> requests = rerank_exchange_take();
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(reranker_->calls, 0);

  // Outside the lock: score each request, then replay under the lock.
  std::vector<RerankReplay> replies;
  for (const RerankRequest& r : requests) replies.push_back({r.query, r.passages, reranker_->score(r.query, r.passages)});
  const int scored_outside = reranker_->calls;
  rerank_exchange_replay(std::move(replies));
  auto second = recall("entry answer", axis(0), 5);
  rerank_exchange_clear();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(reranker_->calls, scored_outside);  // the replay answered

  auto direct = recall("entry answer", axis(0), 5);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(keys(second->candidates), keys(direct->candidates));
}

}  // namespace
}  // namespace tq::engine
