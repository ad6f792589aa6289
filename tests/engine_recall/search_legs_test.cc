// The candidate round: reciprocal-rank fusion of the two legs, the bonuses
// that apply only when no ranking pass follows, text hits without a vector,
// the fully deterministic order of equal scores, the fusion of word hits
// ordered only as far as a round reads them against the whole sorted list,
// and recall with its word leg searched beforehand against recall alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <sstream>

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
    auto out = StoreTestPeer(store()).vector_candidates(axis(0), search->text_hits, top, raw, &search->vector_hits);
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

// The round over the word search's hits as they come (ordered as far as the
// round reads, ranked on demand) against the Part's fusion worked out here
// from the whole sorted list and its rank map: identical texts (ties only
// the key breaks), equal scores of other texts, scores a little apart, and
// memories whose word rank lies far past the round's cut.
TEST_F(CandidateRoundTest, FusionOverTheWordHitsEqualsTheWholeSortedList) {
  std::vector<MemoryDraft> memories;
  for (uint64_t n = 0; n < 240; ++n) {
    std::string text = "kettle";
    if (n % 3 == 0) text = "kettle descale";                            // identical runs
    if (n % 7 == 0) text += " pad" + std::to_string(n % 5);             // equal scores, other texts
    for (uint64_t w = 0; w < n % 4; ++w) text += " word" + std::to_string(w);  // near ties
    memories.push_back(memory(text, axis(n % 6, 0.001f * static_cast<float>(n % 37))));
  }
  put_many(1, memories);

  for (const char* query : {"kettle", "kettle descale", "descale pad3", "nothing"}) {
    for (uint64_t top : {3u, 10u, 40u, 300u}) {
      auto search = StoreTestPeer(store()).search_both(axis(0), top, query);
      ASSERT_TRUE(search.ok());
      const std::vector<TextHit> words = search->text_hits.all();
      const RankMap text_ranks = text_rank_map(words);
      const RankMap vector_ranks = vector_rank_map(search->vector_hits);
      auto got = StoreTestPeer(store()).vector_candidates(axis(0), search->text_hits, top, true, &search->vector_hits);
      ASSERT_TRUE(got.ok());

      // The keys in the Part's list order with the distances the round found.
      std::map<ObjectKey, float> distance;
      for (const VectorHit& hit : got->candidates) distance[hit.key] = hit.distance;
      std::vector<ObjectKey> keys;
      for (const VectorHit& hit : search->vector_hits) keys.push_back(hit.key);
      for (size_t i = 0; i < std::min<size_t>(top, words.size()); ++i)
        if (!vector_ranks.contains(words[i].key)) keys.push_back(words[i].key);
      struct Expected {
        ObjectKey key;
        float fused;
        float distance;
        std::optional<uint32_t> text_rank;
        uint64_t text_hash;
      };
      std::vector<Expected> expected;
      for (const ObjectKey& key : keys) {
        float fused = 0.0f;
        if (vector_ranks.contains(key)) fused = 1.0f / (static_cast<float>(vector_ranks.at(key)) + 60.0f);
        std::optional<uint32_t> t;
        if (text_ranks.contains(key)) {
          t = text_ranks.at(key);
          fused += 1.0f / (static_cast<float>(*t) + 60.0f);
        }
        expected.push_back(Expected{key, fused, distance.at(key), t, *StoreTestPeer(store()).fts().text_hash(key)});
      }
      std::sort(expected.begin(), expected.end(), [](const Expected& a, const Expected& b) {
        if (a.fused != b.fused) return a.fused > b.fused;
        if (a.distance != b.distance) return a.distance < b.distance;
        if (a.text_rank != b.text_rank) return a.text_rank && (!b.text_rank || *a.text_rank < *b.text_rank);
        if (a.text_hash != b.text_hash) return a.text_hash < b.text_hash;
        return a.key < b.key;
      });
      std::vector<ObjectKey> expected_keys;
      for (const Expected& e : expected) expected_keys.push_back(e.key);
      EXPECT_EQ(order(got->candidates), expected_keys) << query << " top " << top;

      // The ranks that candidates carry on are the whole list's too.
      for (const TextHit& hit : words) EXPECT_EQ(search->text_hits.rank_of(hit.key), text_ranks.at(hit.key));
    }
  }
}

// A recall handed its word leg searched beforehand gives what the recall
// gives that searches it itself: unfiltered and filtered, on the selective
// path and the full one, folded, and with the leg searched for another k.
TEST_F(CandidateRoundTest, RecallWithItsWordLegSearchedAheadAnswersAsRecallAlone) {
  std::vector<MemoryDraft> memories;
  for (uint64_t n = 0; n < 240; ++n) {
    std::string text = n % 3 == 0 ? "kettle descale" : "kettle";
    if (n % 7 == 0) text += " pad" + std::to_string(n % 5);
    for (uint64_t w = 0; w < n % 4; ++w) text += " word" + std::to_string(w);
    MemoryDraft m = memory(text, axis(n % 6, 0.001f * static_cast<float>(n % 37)));
    if (n % 5 == 0) m.tags = {"hidden"};
    memories.push_back(std::move(m));
  }
  put_many(1, memories);

  struct Case {
    const char* name;
    uint64_t k;
    uint64_t searched_for_k;
    bool partition;
    bool tags_none;
    uint64_t max_selected;
    bool dedupe;
  };
  const Case cases[] = {
      {"unfiltered", 3, 3, false, false, 5000, false},
      {"unfiltered, many", 40, 40, false, false, 5000, false},
      {"a partition, selective", 3, 3, true, false, 5000, false},
      {"a partition, the full path", 3, 3, true, false, 1, false},
      {"hidden tags, the full path", 10, 10, true, true, 1, false},
      {"hidden tags, selective, folded", 10, 10, true, true, 5000, true},
      {"searched for another k", 40, 3, true, false, 1, false},
  };
  const auto summary = [](const EngineResult<RecallOutput>& out) {
    if (!out.ok()) return "error: " + out.error().to_string();
    std::ostringstream text;
    for (const RecallCandidate& c : out->candidates)
      text << c.key.to_string() << " " << c.distance << " " << c.text_rank << " " << c.folded << "\n";
    return text.str();
  };
  for (const Case& c : cases) {
    StoreTestPeer(store()).recall_settings().selective_recall_max_keys = c.max_selected;
    RecallFilter filter;
    if (c.partition) filter.partition = ObjectKey{};
    if (c.tags_none) filter.tags_none = {"hidden"};
    RecallOptions options;
    options.rank = false;
    options.dedupe_identical = c.dedupe;
    for (const char* query : {"kettle descale", "descale pad3", "word2", "nothing"}) {
      const std::string alone = summary(store().recall(query, axis(0), c.k, filter, options));
      TextHits words = store().recall_word_leg(query, c.searched_for_k, !filter.is_empty());
      EXPECT_EQ(summary(store().recall(query, axis(0), c.k, filter, options, std::move(words))), alone)
          << c.name << ", " << query;
      if (std::string_view(query) != "nothing") {
        EXPECT_NE(alone.find(" 1 "), std::string::npos) << c.name << ", " << query << ": no word hit taken\n" << alone;
      }
    }
  }
}

}  // namespace
}  // namespace tq::engine
