// Recall with a reranker installed: when the ranking pass runs (and when the
// call's ranking switch or the filtered-recall setting keeps it away), and
// the draft that lets the reranker run outside the store lock.
#include <gtest/gtest.h>

#include <thread>

#include "recall_fixture.h"
#include "engine/store_test_peer.h"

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
    engine::StoreTestPeer(store()).recall_settings().ranking = ranking::RankingSettings::with_reranker(ranking::RankingSettings{}, reranker_);
  }
  // The reranker requests a recall's read section hands out.
  std::vector<std::vector<std::string>> asked_by(const RecallFilter& filter) {
    auto draft = store().recall_draft("entry answer", axis(0), 5, filter, RecallOptions{});
    EXPECT_TRUE(draft.ok());
    std::vector<std::vector<std::string>> out;
    if (draft.ok() && draft->ask) out.push_back(draft->ask->passages);
    return out;
  }

  std::shared_ptr<WordReranker> reranker_;
};

TEST_F(RecallRankingTest, TheRankingPassRunsUnlessSwitchedOff) {
  auto ranked = recall("entry answer", axis(0), 5);
  ASSERT_TRUE(ranked.ok()) << ranked.error().to_string();
  EXPECT_EQ(reranker_->calls, 1);
  EXPECT_EQ(ranked->candidates.size(), 5u);

  RecallOptions unranked;
  unranked.rank = false;
  auto plain = recall("entry answer", axis(0), 5, {}, unranked);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(reranker_->calls, 1);
  for (size_t i = 1; i < plain->candidates.size(); ++i)
    EXPECT_LE(plain->candidates[i - 1].distance, plain->candidates[i].distance);
}

TEST_F(RecallRankingTest, FilteredRecallRanksOnlyWhenAllowed) {
  RecallFilter filter;
  filter.tags_any = {"even"};
  EXPECT_EQ(asked_by(filter).size(), 1u);
  engine::StoreTestPeer(store()).recall_settings().rerank_filtered = false;
  EXPECT_TRUE(asked_by(filter).empty());
  EXPECT_EQ(asked_by(RecallFilter{}).size(), 1u);  // an unfiltered one still ranks
}

TEST_F(RecallRankingTest, TheDraftsRequestIsScoredOutsideAndFinishedWithoutTheStore) {
  // The read section scores nothing; its unranked order is in distance order.
  auto draft = store().recall_draft("entry answer", axis(0), 5, {}, RecallOptions{});
  ASSERT_TRUE(draft.ok());
  ASSERT_TRUE(draft->ask.has_value());
  EXPECT_EQ(reranker_->calls, 0);
  ASSERT_TRUE(draft->unranked.has_value());
  for (size_t i = 1; i < draft->unranked->result.size(); ++i)
    EXPECT_LE(draft->unranked->result[i - 1].distance, draft->unranked->result[i].distance);

  // Outside the lock: score the request once, then finish from the answer.
  const Result<std::vector<float>, std::string> answer = reranker_->score(draft->query, draft->ask->passages);
  const int scored_outside = reranker_->calls;
  RecallFinish second = finish_recall(std::move(draft).value(), &answer);
  ASSERT_TRUE(second.output.has_value());
  EXPECT_FALSE(second.rerank_failed);
  EXPECT_EQ(reranker_->calls, scored_outside);  // the finish took the answer

  auto direct = recall("entry answer", axis(0), 5);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(keys(second.output->candidates), keys(direct->candidates));

  // A failed answer falls back to the unranked order and says so.
  auto again = store().recall_draft("entry answer", axis(0), 5, {}, RecallOptions{});
  ASSERT_TRUE(again.ok());
  const std::vector<ObjectKey> unranked = keys(again->unranked->result);
  const Result<std::vector<float>, std::string> refused = make_err(std::string("refused"));
  RecallFinish declined = finish_recall(std::move(again).value(), &refused);
  EXPECT_TRUE(declined.rerank_failed);
  ASSERT_TRUE(declined.output.has_value());
  EXPECT_EQ(keys(declined.output->candidates), unranked);
}

// Each recall carries its own figures back: nothing is left for the next.
TEST_F(RecallRankingTest, EachRecallCarriesItsOwnTimings) {
  auto first = recall("entry answer", axis(0), 5);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->timings.passes, 1u);
  std::thread other([&] {
    auto elsewhere = recall("entry answer", axis(0), 5);
    ASSERT_TRUE(elsewhere.ok());
    EXPECT_EQ(elsewhere->timings.passes, 1u);
  });
  other.join();
  auto second = recall("entry answer", axis(0), 5);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->timings.passes, 1u);
}

}  // namespace
}  // namespace tq::engine
