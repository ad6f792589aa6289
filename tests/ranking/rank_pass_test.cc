// The ranking pass over an in-memory store with a stub reranker: a
// hand-labelled fixture of memories and queries with the expected orders,
// the grouping of split memories, the page attempts, the declines and their
// counters, the exchange, and the neighbour context of passages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "ranking/rank_groups.h"
#include "ranking/rank_pass.h"
#include "ranking_support.h"

namespace tq::ranking {
namespace {

using test::key_n;

std::vector<ObjectKey> keys_of(const std::vector<RecallCandidate>& list) {
  std::vector<ObjectKey> keys;
  for (const RecallCandidate& c : list) keys.push_back(c.key);
  return keys;
}

// A store error or a decline fails an expectation here and yields an empty list, so the caller's
// comparison with the expected order fails too and an empty optional is never dereferenced.
std::vector<ObjectKey> ranked_keys(test::FixtureStore& store, const std::string& query,
                                   const std::vector<RecallCandidate>& candidates) {
  RankResult ranked = rank_candidates(store, query, candidates);
  EXPECT_TRUE(ranked.ok());
  EXPECT_TRUE(ranked.ok() && ranked->has_value()) << "the pass declined";
  return ranked.ok() && ranked->has_value() ? keys_of(**ranked) : std::vector<ObjectKey>{};
}

// Five memories a user might have, first-stage order by distance. The stub
// scores a passage by the query words it holds:
//   how do I rotate the backup key -> A 0, B 2, C 4, D 2, E 0
// reranker positions C 0, B 1, D 2, A 3, E 4; fused with weight 2:
//   A 1/60+2/63 = .04841  B 1/61+2/61 = .04918  C 1/62+2/60 = .04946
//   D 1/63+2/62 = .04813  E 1/64+2/64 = .04688
class LabelledFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store.add(a, "Grocery list: milk, eggs and bread");
    store.add(b, "Backup notes: the nightly job copies the store folder");
    store.add(c, "To rotate the backup key run the backup tool with keygen");
    store.add(d, "Key rotation for the account vault happens in the tray");
    store.add(e, "Weather in Lisbon was sunny all week");
    // The score counts distinct whole words: C holds rotate, the, backup and key, so it gets 4
    // although "the" and "backup" occur twice, and D gets 2 because "rotation" is not "rotate".
    reranker->scorer = test::word_overlap;
    // This assignment replaces the settings as a whole, so single fields such as the context
    // length must be set after it.
    store.settings = RankingSettings::with_reranker({}, reranker);
    store.settings.context_chars = 0;  // passages are the texts alone
    // Distances rise in list order, so sorting the page by distance leaves the first-stage order
    // as it is and A is both first and nearest. The fused scores above rely on that.
    for (const auto& [key, distance] : {std::pair{a, 0.30f}, {b, 0.35f}, {c, 0.40f}, {d, 0.45f}, {e, 0.50f}}) {
      candidates.push_back(store.candidate(key, distance));
    }
  }

  const ObjectKey a = key_n(10), b = key_n(20), c = key_n(30), d = key_n(40), e = key_n(50);
  // Copies of the store share this one stub through their settings. A flag set here therefore
  // reaches a copied store, and a test that sets one for a single block has to reset it.
  std::shared_ptr<test::StubReranker> reranker = std::make_shared<test::StubReranker>();
  test::FixtureStore store;
  std::vector<RecallCandidate> candidates;
  const std::string query = "how do I rotate the backup key";
};

TEST_F(LabelledFixture, ExpectedOrders) {
  struct Case {
    const char* name;
    std::function<void(test::FixtureStore&)> setup;
    std::vector<ObjectKey> expected;
  };
  // The orders follow from the fused scores above the class. Pinning keeps A in front although its
  // .04841 is below C's .04946 and B's .04918. The user bonus lifts D from .04813 to .06013, past
  // C but not past the pinned A. The injection case puts C behind even E's .04688. With weight 0
  // just 1/60 to 1/64 remain, which is the first-stage order.
  const std::vector<Case> cases = {
      {"pinned leader, then fusion", [](test::FixtureStore&) {}, {a, c, b, d, e}},
      {"unpinned", [](test::FixtureStore& s) { s.settings.pin_first = false; }, {c, b, a, d, e}},
      {"user memory lifted by 0.012", [this](test::FixtureStore& s) { s.user_keys.insert(d); }, {a, d, c, b, e}},
      {"user bonus 0 changes nothing",
       [this](test::FixtureStore& s) {
         s.user_keys.insert(d);
         s.settings.user_bonus = 0;
       },
       {a, c, b, d, e}},
      {"injection demoted below everything", [this](test::FixtureStore& s) { s.injection_keys.insert(c); },
       {a, b, d, e, c}},
      {"direct bonus for memories saved through the tools",
       [](test::FixtureStore& s) {
         s.settings.direct_bonus = 0.01f;
         // All five memories get provenance, so they are treated alike and the 0.01 cannot change
         // their order. The next test gives it to one memory alone.
         for (auto& [key, memory] : s.memories) memory.object.provenance = ChunkProvenance{"docs", "x.md"};
       },
       {a, c, b, d, e}},
      {"reranker weight 0 keeps the first-stage order", [](test::FixtureStore& s) { s.settings.rerank_weight = 0; },
       {a, b, c, d, e}},
  };
  for (const Case& tc : cases) {
    // Each case works on its own copy, so keys, bonuses and provenance set by one setup do not
    // leak into the next.
    test::FixtureStore s = store;
    tc.setup(s);
    std::vector<RecallCandidate> list;
    // Candidates are rebuilt after the setup because a candidate carries copies of the memory's
    // fields. The fixture's ready list would still show the provenance from before the setup.
    for (const RecallCandidate& candidate : candidates) list.push_back(s.candidate(candidate.key, candidate.distance));
    EXPECT_EQ(ranked_keys(s, query, list), tc.expected) << tc.name;
  }
}

TEST_F(LabelledFixture, ADirectBonusOnlyForDirectGroups) {
  // The bonus is larger than the whole spread of fused scores, .04946 - .04688 = .00258, so the
  // one memory that misses it drops from first to last.
  store.settings.direct_bonus = 0.01f;
  store.settings.pin_first = false;
  // Provenance is what makes C not direct. It has to be set before the candidates are built below,
  // since they copy it.
  store.memories[c].object.provenance = ChunkProvenance{"docs", "keys.md"};
  std::vector<RecallCandidate> list;
  for (const RecallCandidate& candidate : candidates) list.push_back(store.candidate(candidate.key, candidate.distance));
  // C lacks the 0.01 the others gain: B .05918, A .05841, D .05813, E .05688, C .04946.
  EXPECT_EQ(ranked_keys(store, query, list), (std::vector<ObjectKey>{b, a, d, e, c}));
}

// With equal scores the reranker positions must repeat the group order, 0 to 4. The fused scores
// then fall steadily: A 3/60 = .05, B 3/61 = .04918, C 3/62 = .04839, D 3/63 = .04762, E 3/64 =
// .04688. An unstable sort of the ties could swap neighbours.
TEST_F(LabelledFixture, TiedRerankerScoresKeepGroupOrder) {
  reranker->scorer = [](const std::string&, const std::string&) { return 1.0f; };
  store.settings.pin_first = false;
  EXPECT_EQ(ranked_keys(store, query, candidates), (std::vector<ObjectKey>{a, b, c, d, e}));
}

// NaN compares false with any number, so a sort on plain comparison would have no valid ordering
// to work with. The pass has to place such a score explicitly, behind the real ones.
TEST_F(LabelledFixture, NotANumberScoresLast) {
  reranker->scorer = [this](const std::string&, const std::string& passage) {
    // Only A's text contains "Grocery". The other four tie at 1 and take reranker positions 0 to 3
    // in group order, which puts D at 1/63 + 2/62 = .04813, just above A.
    return passage.find("Grocery") != std::string::npos ? std::numeric_limits<float>::quiet_NaN() : 1.0f;
  };
  store.settings.pin_first = false;
  // A takes reranker position 4: 1/60 + 2/64 = .04792, below E's 1/64 + 2/63.
  EXPECT_EQ(ranked_keys(store, query, candidates), (std::vector<ObjectKey>{b, c, d, a, e}));
}

// A decline is a successful result holding an empty optional, as distinct from a store error. Each
// block copies the store so that its counters start from zero, while the stub is shared and gets
// its flags put back.
TEST_F(LabelledFixture, DeclinesAndCounters) {
  {
    test::FixtureStore s = store;
    s.settings.reranker = nullptr;
    auto r = rank_candidates(s, query, candidates);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
  {
    test::FixtureStore s = store;
    s.settings.rerank_depth = 0;
    auto r = rank_candidates(s, query, candidates);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    // The untouched store has a working reranker and its usual depth, so the empty candidate list
    // is the sole reason for this decline.
    auto empty = rank_candidates(store, query, {});
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->has_value());
  }
  {
    reranker->is_stalled = true;
    test::FixtureStore s = store;
    EXPECT_FALSE(rank_candidates(s, query, candidates)->has_value());
    EXPECT_EQ(s.stalled_skips, 1u);
    // The same copy is used again, so the count goes from 1 to 2: one skip for the full pass and
    // one for the preparation.
    EXPECT_FALSE(prepare_rank(s, query, candidates)->has_value());
    EXPECT_EQ(s.stalled_skips, 2u) << "preparing alone declines and counts the skip once";
    reranker->is_stalled = false;
  }
  {
    // The stub drops its last score, giving 4 for 5 passages. Scores belong to passages by index,
    // so a list of the wrong length is handled as a reranker error and not used in part.
    reranker->one_score_short = true;
    test::FixtureStore s = store;
    EXPECT_FALSE(rank_candidates(s, query, candidates)->has_value());
    EXPECT_EQ(s.rerank_errors, 1u);
    reranker->one_score_short = false;
    // An error returned by the reranker ends in the same decline and counter as a short answer;
    // the count reaches 2 because the store copy is the same.
    reranker->failure = "reranker missed its 5000 ms deadline";
    EXPECT_FALSE(rank_candidates(s, query, candidates)->has_value());
    EXPECT_EQ(s.rerank_errors, 2u);
    reranker->failure.reset();
  }
}

// Ranking can be done in two halves: preparing reads the store and builds the passages, finishing
// needs just the settings, the query, the prepared request and the scores. A caller can therefore
// run the slow scoring in between without holding the store.
TEST_F(LabelledFixture, PreparedRequestScoredElsewhereFinishesWithoutTheStore) {
  const uint64_t scored_before = reranker->score_calls;
  auto prepared = prepare_rank(store, query, candidates);
  ASSERT_TRUE(prepared.ok());
  ASSERT_TRUE(prepared->has_value());
  EXPECT_EQ(reranker->score_calls, scored_before) << "preparing never scores";
  // Five whole memories make five groups and so five passages, in group order; the answer below
  // must hold one score for each.
  EXPECT_EQ((*prepared)->passages.size(), 5u);
  EXPECT_EQ(store.rerank_errors, 0u);

  // The answer scored outside the lock puts E first in the reranker order:
  // A 1/60+2/61 = .04945, E 1/64+2/60 = .04896, B .04865, C .04788, D .04712.
  store.settings.pin_first = false;
  // E's 9 takes reranker position 0. The four zeros tie and keep group order, so A, B, C and D
  // take positions 1 to 4.
  const Result<std::vector<float>, std::string> answer = std::vector<float>{0, 0, 0, 0, 9};
  const auto ranked = finish_rank(store.settings, query, **prepared, answer);
  ASSERT_TRUE(ranked.has_value());
  std::vector<ObjectKey> order;
  for (const auto& c : *ranked) order.push_back(c.key);
  EXPECT_EQ(order, (std::vector<ObjectKey>{a, e, b, c, d}));
  EXPECT_EQ(reranker->score_calls, scored_before);

  // Three scores cannot be matched to five passages, so finishing declines. The prepared request
  // is used a second time here, as finishing does not consume it.
  const Result<std::vector<float>, std::string> short_answer = std::vector<float>{0, 0, 9};
  EXPECT_FALSE(finish_rank(store.settings, query, **prepared, short_answer).has_value());
  EXPECT_EQ(store.rerank_errors, 0u) << "the finish counts nothing; its caller does";
}

// One unreadable record among five candidates fails the pass with the store's own error kind. It
// is not turned into a decline, which would hide the damage from the caller.
TEST_F(LabelledFixture, StoreErrorEndsThePass) {
  store.failing_key = c;
  auto r = rank_candidates(store, query, candidates);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Corrupt);
}

TEST(RankGroups, PiecesOfOneMemoryFormOneGroup) {
  test::FixtureStore store;
  std::vector<ObjectKey> pieces;
  std::vector<std::string> parts;
  for (uint32_t i = 0; i < 6; ++i) {
    pieces.push_back(key_n(100 + i));
    parts.push_back("part" + std::to_string(i));
  }
  // Six pieces are stored but just three of them are listed as candidates below, which separates
  // what was hit from what the memory holds.
  store.add_split(pieces, parts);
  store.add(key_n(1), "a whole memory");
  std::vector<RecallCandidate> list = {store.candidate(pieces[0], 0.1f), store.candidate(pieces[2], 0.2f),
                                       store.candidate(key_n(1), 0.25f), store.candidate(pieces[5], 0.3f)};
  auto page = build_rank_page(store, list, 20, 0);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->groups.size(), 2u);
  // Hits are recorded by piece index within the memory, while the text, the end keys and the piece
  // count cover the entire memory, including pieces 1, 3 and 4 that no candidate named.
  EXPECT_EQ(page->groups[0].hit_pieces, (std::vector<uint64_t>{0, 2, 5}));
  EXPECT_EQ(page->groups[0].text, "part0 part1 part2 part3 part4 part5");
  EXPECT_EQ(page->groups[0].first_key, pieces[0]);
  EXPECT_EQ(page->groups[0].last_key, pieces[5]);
  EXPECT_EQ(page->groups[0].piece_count, 6u);
  // One slot for each page candidate gives the index of its group: pieces 0, 2 and 5 point to
  // group 0, the whole memory to group 1.
  EXPECT_EQ(page->slots, (std::vector<std::optional<size_t>>{0, 0, 1, 0}));

  // Only the first piece is placed by rank; the others trail in page order.
  auto reranker = std::make_shared<test::StubReranker>();
  // The whole memory scores 5 against 0 and overtakes the split one, although a piece of that came
  // first in the list.
  reranker->scorer = [](const std::string&, const std::string& p) { return p.find("whole") != p.npos ? 5.0f : 0.0f; };
  store.settings = RankingSettings::with_reranker({}, reranker);
  store.settings.pin_first = false;
  store.settings.context_chars = 0;
  auto ranked = rank_candidates(store, "whole", list);
  ASSERT_TRUE(ranked.ok() && ranked->has_value());
  EXPECT_EQ(keys_of(**ranked), (std::vector<ObjectKey>{key_n(1), pieces[0], pieces[2], pieces[5]}));
}

TEST(RankGroups, PageGrowsWhilePiecesHideTooFewMemories) {
  test::FixtureStore store;
  std::vector<RecallCandidate> list;
  // 30 candidates: 6 pieces each of 5 memories.
  for (uint32_t m = 0; m < 5; ++m) {
    std::vector<ObjectKey> keys;
    std::vector<std::string> parts;
    for (uint32_t p = 0; p < 6; ++p) {
      // Keys of one memory are consecutive and those of different memories lie 1000 apart, so the
      // pieces of two memories never interleave in key order.
      keys.push_back(key_n(1000 * (m + 1) + p));
      parts.push_back("m" + std::to_string(m) + "p" + std::to_string(p));
    }
    store.add_split(keys, parts);
  }
  float distance = 0.01f;
  // The outer loop runs over the pieces, so the first 20 candidates are pieces 0 to 3 of the same
  // five memories. Five groups are far below the depth of 20, which is what makes the page grow.
  for (uint32_t p = 0; p < 6; ++p) {
    // The distance is raised before use, so it runs from 0.02 upwards without ties and sorting by
    // it keeps this order.
    for (uint32_t m = 0; m < 5; ++m) list.push_back(store.candidate(key_n(1000 * (m + 1) + p), distance += 0.01f));
  }
  auto page = build_rank_page(store, list, 20, 0);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->candidates.size(), 30u) << "the second attempt takes every candidate";
  EXPECT_EQ(page->groups.size(), 5u);

  // Distinct memories beyond the depth get no slot.
  test::FixtureStore many;
  std::vector<RecallCandidate> distinct;
  // Here the first 20 candidates already give 20 groups, so the page stops there and the last ten
  // memories are left out.
  for (uint32_t i = 0; i < 30; ++i) {
    many.add(key_n(i), "memory " + std::to_string(i));
    distinct.push_back(many.candidate(key_n(i), 0.01f * static_cast<float>(i + 1)));
  }
  auto capped = build_rank_page(many, distinct, 20, 0);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->groups.size(), 20u);
  EXPECT_EQ(capped->candidates.size(), 20u);
}

TEST(RankGroups, PageOrderFollowsTheMedianLimit) {
  test::FixtureStore store;
  store.add(key_n(1), std::string(700, 'x'));
  store.add(key_n(2), std::string(700, 'y'));
  store.add(key_n(3), std::string(700, 'z'));
  // First-stage order 3, 1, 2 with 1 nearest.
  std::vector<RecallCandidate> list = {store.candidate(key_n(3), 0.3f), store.candidate(key_n(1), 0.1f),
                                       store.candidate(key_n(2), 0.2f)};
  // A limit of 0 turns the median rule off: the texts' 700 characters exceed 0, yet the page is
  // sorted by distance.
  auto sorted = build_rank_page(store, list, 20, 0);
  ASSERT_TRUE(sorted.ok());
  EXPECT_EQ(keys_of(sorted->candidates), (std::vector<ObjectKey>{key_n(1), key_n(2), key_n(3)}));
  auto kept = build_rank_page(store, list, 20, 600);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(keys_of(kept->candidates), (std::vector<ObjectKey>{key_n(3), key_n(1), key_n(2)}))
      << "a median of 700 characters keeps the first-stage order";
  // No candidates give a median of 0, so an empty list needs no special case before the call.
  EXPECT_EQ(median_text_chars({}), 0u);
}

TEST(TakeWithNearest, NearestReplacesTheFarthestTaken) {
  test::FixtureStore store;
  for (uint32_t i = 1; i <= 4; ++i) store.add(key_n(i), "m");
  const std::vector<RecallCandidate> list = {store.candidate(key_n(1), 0.5f), store.candidate(key_n(2), 0.7f),
                                             store.candidate(key_n(3), 0.6f), store.candidate(key_n(4), 0.1f)};
  // The first three are 1, 2 and 3. The nearest, 4 at 0.1, is not among them and takes the very
  // place of 2, the farthest at 0.7; 1 and 3 stay where they are.
  EXPECT_EQ(keys_of(take_with_nearest(list, 3)), (std::vector<ObjectKey>{key_n(1), key_n(4), key_n(3)}));
  EXPECT_EQ(keys_of(take_with_nearest(list, 1)), (std::vector<ObjectKey>{key_n(1)})) << "one taken: no swap";
  // A count above the list's length takes the four there are.
  EXPECT_EQ(keys_of(take_with_nearest(list, 9)).size(), 4u);
}

// The word search's best candidate is kept as the nearest one is, after it
// and never in its place; one taken keeps the first in fused order.
TEST(TakeWithNearest, WordSearchBestIsKeptBesideTheNearest) {
  test::FixtureStore store;
  for (uint32_t i = 1; i <= 6; ++i) store.add(key_n(i), "m");
  // (id, distance, rank in the word search; 0: not found by words)
  const auto list_of = [&](std::vector<std::tuple<uint32_t, float, uint32_t>> rows) {
    std::vector<RecallCandidate> list;
    for (const auto& [id, distance, text_rank] : rows) {
      list.push_back(store.candidate(key_n(id), distance));
      // The store's candidate has no word rank of its own, so it is set on the copy just added.
      // Rank 1 is the best, and 0 must not win as the smallest number.
      list.back().text_rank = text_rank;
    }
    return list;
  };
  // Fused order is 1 to 5. The nearest is 4 and the word search's best is 5, which is also the
  // farthest, so distance alone would never keep it.
  const std::vector<RecallCandidate> usual =
      list_of({{1, 0.3f, 2}, {2, 0.4f, 3}, {3, 0.5f, 0}, {4, 0.1f, 0}, {5, 0.9f, 1}});
  // With three taken, 4 first replaces 3 at 0.5, then 5 replaces 2 at 0.4, the farthest left
  // besides the nearest: 1, 5, 4. With two taken, 4 replaces 2, and 5 must then take the place of
  // 1, since the nearest is not given up.
  const struct {
    const char* what;
    std::vector<RecallCandidate> list;
    size_t k;
    std::vector<uint32_t> expected;
  } cases[] = {
      {"one taken: the first in fused order", usual, 1, {1}},
      {"two: the nearest (4) and the word best (5) take both places", usual, 2, {5, 4}},
      {"three: the word best takes the farthest place left (2)", usual, 3, {1, 5, 4}},
      {"all taken: nothing to swap", usual, 9, {1, 2, 3, 4, 5}},
      {"the word best taken already", list_of({{1, 0.3f, 1}, {2, 0.4f, 2}, {3, 0.1f, 0}}), 2, {1, 3}},
      {"the nearest is the word best: one swap", list_of({{1, 0.3f, 0}, {2, 0.4f, 2}, {3, 0.05f, 1}}), 2, {1, 3}},
      {"equal word ranks: the earliest", list_of({{1, 0.3f, 0}, {2, 0.4f, 0}, {3, 0.5f, 1}, {4, 0.6f, 1}}), 2,
       {1, 3}},
      {"no word hits: the nearest rule alone", list_of({{1, 0.3f, 0}, {2, 0.4f, 0}, {3, 0.2f, 0}}), 2, {1, 3}},
  };
  for (const auto& c : cases) {
    std::vector<ObjectKey> expected;
    for (uint32_t id : c.expected) expected.push_back(key_n(id));
    EXPECT_EQ(keys_of(take_with_nearest(c.list, c.k)), expected) << c.what;
  }
}

TEST(Neighbours, ContextComesFromLiveNeighboursOfTheSamePartition) {
  test::FixtureStore store;
  const ObjectKey other_partition = test::partition_n(1);
  store.add(key_n(1), "BEFORE-TEXT");
  store.add(key_n(2), "the hit");
  store.add(key_n(3), "AFTER-TEXT");
  store.add(key_n(5), "another hit");
  store.add(key_n(6), "FOREIGN", other_partition);
  // A deleted memory stays in the map, so its key is still found as the neighbour before 5. The
  // pass then leaves that side empty and does not go on to the live memory 3.
  store.add(key_n(4), "FORGOTTEN").deleted = true;
  auto reranker = std::make_shared<test::StubReranker>();
  // The context length keeps its default here, unlike in the fixture above, so neighbour texts are
  // part of the passages.
  store.settings = RankingSettings::with_reranker({}, reranker);
  auto ranked = rank_candidates(store, "q", {store.candidate(key_n(2), 0.1f), store.candidate(key_n(5), 0.2f)});
  ASSERT_TRUE(ranked.ok() && ranked->has_value());
  ASSERT_EQ(reranker->scored_passages.size(), 2u);
  EXPECT_EQ(reranker->scored_passages[0], "BEFORE-TEXT\nthe hit\nAFTER-TEXT");
  // Both line breaks remain when a side is empty, so the hit keeps its place between them.
  EXPECT_EQ(reranker->scored_passages[1], "\nanother hit\n") << "forgotten and foreign neighbours give empty sides";
  // The fixture counts the timing calls and not the microseconds, because a load from memory may
  // well measure as 0.
  EXPECT_GT(store.load_us_calls, 0u) << "neighbour loads are timed";
}

TEST(JoinTextParts, OneBlankUnlessTheLaterPartIsGlued) {
  struct Case {
    std::vector<std::string> texts;
    std::vector<std::optional<bool>> glued;  // shorter than texts: the rest not glued
    std::string joined;
  };
  // A flag belongs to the part it stands on and removes the blank before it: true on "ef" gives
  // "ab cdef", true on "cd" gives "abcd ef". An unknown flag counts as not glued.
  for (const Case& c : {Case{{"ab", "cd", "ef"}, {false, false, true}, "ab cdef"},
                        Case{{"ab", "cd", "ef"}, {false, true}, "abcd ef"},
                        Case{{"ab", "cd", "ef"}, {}, "ab cd ef"}, Case{{"ab", "cd"}, {std::nullopt, std::nullopt}, "ab cd"},
                        Case{{}, {}, ""}}) {
    MemoryGroupView view;
    for (size_t i = 0; i < c.texts.size(); ++i)
      view.parts.push_back(MemoryTextPart{c.texts[i], i < c.glued.size() ? c.glued[i] : std::nullopt});
    EXPECT_EQ(join_text_parts(view), c.joined);
  }
}

}  // namespace
}  // namespace tq::ranking
