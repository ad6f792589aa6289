// The candidate round: reciprocal-rank fusion of the two legs, the bonuses
// that apply only when no ranking pass follows, text hits without a vector,
// and the fully deterministic order of equal scores.
#include <gtest/gtest.h>

#include "engine/recall_order.h"
#include "recall_fixture.h"

namespace tq::engine {
namespace {

using testing::key_n;
using testing::MemoryDraft;
using testing::RecallStoreTest;

class CandidateRoundTest : public RecallStoreTest {
 protected:
  std::vector<VectorHit> round(std::string_view text, bool raw, uint64_t top = 10) {
    auto search = StoreTestPeer(store()).search_both(axis(0), top, text);
    EXPECT_TRUE(search.ok());
    const RankMap ranks = text_rank_map(search->text_hits);
    auto out = StoreTestPeer(store()).vector_candidates(axis(0), search->text_hits, ranks, top, raw, &search->vector_hits);
    EXPECT_TRUE(out.ok());
    return out.ok() ? out->candidates : std::vector<VectorHit>{};
  }
  static std::vector<ObjectKey> order(const std::vector<VectorHit>& hits) {
    std::vector<ObjectKey> out;
    for (const auto& h : hits) out.push_back(h.key);
    return out;
  }
};

TEST_F(CandidateRoundTest, BonusesApplyOnlyWithoutRanking) {
  put(1, memory("plain", axis(0, 0.01f)));
  MemoryDraft user = memory("said by the user", axis(0, 0.02f));
  user.tags = {"role:user"};
  put(2, user);
  MemoryDraft flagged = memory("flagged", axis(0, 0.0f));
  flagged.injection_flagged = true;
  put(3, flagged);

  // Raw: pure fusion, so vector order: 3, 1, 2.
  EXPECT_EQ(order(round("", true)), (std::vector<ObjectKey>{key_n(3), key_n(1), key_n(2)}));
  // With the bonuses: the user's words first, the flagged memory last.
  EXPECT_EQ(order(round("", false)), (std::vector<ObjectKey>{key_n(2), key_n(1), key_n(3)}));
}

TEST_F(CandidateRoundTest, TextHitsOutsideTheVectorsGetTheirDistanceOrDropOut) {
  for (uint64_t n = 1; n <= 5; ++n) put(n, memory("filler " + std::to_string(n), axis(0, 0.01f * n)));
  put(6, memory("the word quokka", axis(5)));  // far: outside the top 5 vectors
  MemoryDraft no_vector = memory("another quokka", {});
  no_vector.embedding.reset();
  put(7, no_vector);

  const std::vector<VectorHit> hits = round("quokka", true, 5);
  const auto keys = order(hits);
  EXPECT_NE(std::find(keys.begin(), keys.end(), key_n(6)), keys.end());
  EXPECT_EQ(std::find(keys.begin(), keys.end(), key_n(7)), keys.end());
  for (const VectorHit& h : hits) {
    if (h.key == key_n(6)) {
      EXPECT_GT(h.distance, 1.0f);
    }
  }
}

TEST_F(CandidateRoundTest, EqualFusedScoresHaveOneOrder) {
  // Same vector and text for all, written in reverse key order: fusion,
  // distance, text rank and text hash tie, so the key decides.
  for (uint64_t n = 6; n >= 1; --n) put(n, memory("twin", axis(1)));
  const auto keys = order(round("", true));
  ASSERT_EQ(keys.size(), 6u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

}  // namespace
}  // namespace tq::engine
