// A word search's hits ordered only as far as they are read: every prefix
// and every rank equal those of the whole sorted list, whatever the reads
// before them, over corpora with identical texts (ties of score and hash
// that only the key breaks), equal scores of different texts and scores a
// few units in the last place apart.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fts/fts_hits.h"
#include "fts/fts_index.h"
#include "index_fixtures.h"

namespace tq::fts {
namespace {

using index_test::key_of;

// Competition ranks over the whole sorted list: equal score bits share the
// first one's rank.
std::vector<uint32_t> reference_ranks(const std::vector<KeyScore>& sorted) {
  std::vector<uint32_t> ranks(sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    const bool tied = i > 0 && std::bit_cast<uint32_t>(sorted[i].score) == std::bit_cast<uint32_t>(sorted[i - 1].score);
    ranks[i] = tied ? ranks[i - 1] : static_cast<uint32_t>(i + 1);
  }
  return ranks;
}

struct Corpus {
  explicit Corpus(const char* corpus_name) : name(corpus_name) {}
  const char* name;
  FtsIndex index{false};
  std::vector<ObjectKey> keys;
};

// Runs of identical texts under scattered keys, so that key order differs
// from insertion order; texts of one length and one count of the query's
// words but other filler (equal scores, other hashes); and lengths one word
// apart (near ties).
Corpus identical_runs() {
  Corpus c("runs of identical texts");
  for (uint64_t i = 0; i < 400; ++i) {
    const uint64_t text = i % 23;
    std::string words = "kettle";
    for (uint64_t w = 0; w < text % 6; ++w) words += " pad";
    if (text % 4 == 0) words += " kettle descale";
    c.keys.push_back(key_of((i * 7919) % 100003));
    c.index.insert(c.keys.back(), words);
  }
  return c;
}

Corpus equal_scores_other_texts() {
  Corpus c("equal scores of different texts");
  for (uint64_t i = 0; i < 300; ++i) {
    c.keys.push_back(key_of(1000 + (i * 31) % 977));
    c.index.insert(c.keys.back(), "kettle descale word" + std::to_string(i % 40) + " pad" + std::to_string(i % 3));
  }
  return c;
}

Corpus near_ties() {
  Corpus c("near ties");
  for (uint64_t i = 0; i < 500; ++i) {
    std::string words = "kettle";
    for (uint64_t w = 0; w < 30 + i % 17; ++w) words += " pad" + std::to_string(w);
    if (i % 9 == 0) words += " descale";
    c.keys.push_back(key_of(5000 + i));
    c.index.insert(c.keys.back(), words);
  }
  c.index.remove(c.keys[17]);
  c.index.insert(key_of(99), "kettle pad1 pad2");
  return c;
}

TEST(FtsHits, PrefixesAndRanksEqualTheWholeSortedList) {
  // Reads in the order a recall makes them: a first round, grown rounds,
  // past the end, and ranks asked for before any order.
  const std::vector<std::vector<size_t>> reads = {{1}, {3, 12, 48}, {7, 7, 200}, {50, 5000}, {}, {399, 1}};
  std::vector<Corpus> corpora;
  corpora.push_back(identical_runs());
  corpora.push_back(equal_scores_other_texts());
  corpora.push_back(near_ties());
  for (const Corpus& corpus : corpora) {
    const std::vector<KeyScore> sorted = corpus.index.search("kettle descale", false);
    const std::vector<uint32_t> ranks = reference_ranks(sorted);
    ASSERT_GT(sorted.size(), 100u) << corpus.name;
    for (const std::vector<size_t>& sizes : reads) {
      const FtsHits hits = corpus.index.scored_hits("kettle descale", false);
      ASSERT_EQ(hits.size(), sorted.size()) << corpus.name;
      for (size_t n : sizes) {
        const std::span<const KeyScore> first = hits.first(n);
        ASSERT_EQ(first.size(), std::min(n, sorted.size())) << corpus.name << " n=" << n;
        for (size_t i = 0; i < first.size(); ++i)
          ASSERT_EQ(first[i], sorted[i]) << corpus.name << " n=" << n << " at " << i;
      }
      for (size_t i = 0; i < sorted.size(); ++i)
        ASSERT_EQ(hits.rank_of(sorted[i].key), ranks[i]) << corpus.name << " at " << i;
      EXPECT_EQ(hits.rank_of(key_of(777777)), std::nullopt) << corpus.name;
      EXPECT_EQ(hits.all(), sorted) << corpus.name;
    }
  }
}

TEST(FtsHits, RestrictedHitsRankAmongThemselves) {
  const Corpus corpus = identical_runs();
  const std::vector<KeyScore> sorted = corpus.index.search("kettle descale", false);
  // Every third key of the corpus, one that is no hit and one unknown.
  std::vector<ObjectKey> chosen;
  for (size_t i = 0; i < corpus.keys.size(); i += 3) chosen.push_back(corpus.keys[i]);
  chosen.push_back(key_of(888888));
  std::vector<KeyScore> expected;
  for (const KeyScore& hit : sorted)
    if (std::find(chosen.begin(), chosen.end(), hit.key) != chosen.end()) expected.push_back(hit);
  const std::vector<uint32_t> ranks = reference_ranks(expected);

  const FtsHits all = corpus.index.scored_hits("kettle descale", false);
  (void)all.first(20);  // what the whole search has ordered does not matter
  const FtsHits restricted = all.restricted_to(chosen);
  ASSERT_EQ(restricted.size(), expected.size());
  const std::span<const KeyScore> first = restricted.first(10);
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], expected[i]) << i;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(restricted.rank_of(expected[i].key), ranks[i]) << i;
  EXPECT_EQ(restricted.rank_of(corpus.keys[1]), std::nullopt);
  EXPECT_EQ(restricted.all(), expected);
}

// Documents scored in ranges side by side, on threads of their own, give
// the one-thread hits bit for bit: the same keys, scores, order and ranks,
// also with more pieces than a range has documents.
TEST(FtsHits, PiecesGiveTheHitsOfOneThread) {
  const FtsIndex::PieceRunner on_threads = [](size_t n, const std::function<void(size_t)>& task) {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) threads.emplace_back(task, i);
    for (std::thread& t : threads) t.join();
  };
  std::vector<Corpus> corpora;
  corpora.push_back(identical_runs());
  corpora.push_back(near_ties());
  for (const Corpus& corpus : corpora) {
    for (bool floors : {false, true}) {
      const std::vector<KeyScore> one = corpus.index.search("kettle descale pad3", floors);
      for (size_t pieces : {2u, 3u, 7u, 1000u}) {
        const FtsHits hits = corpus.index.scored_hits("kettle descale pad3", floors, pieces, on_threads);
        const std::vector<KeyScore> cut = hits.all();
        ASSERT_EQ(cut.size(), one.size()) << corpus.name << " pieces " << pieces;
        for (size_t i = 0; i < one.size(); ++i) {
          ASSERT_EQ(cut[i].key, one[i].key) << corpus.name << " pieces " << pieces << " at " << i;
          ASSERT_EQ(std::bit_cast<uint32_t>(cut[i].score), std::bit_cast<uint32_t>(one[i].score));
        }
        const std::vector<uint32_t> ranks = reference_ranks(one);
        for (size_t i = 0; i < one.size(); ++i) EXPECT_EQ(hits.rank_of(one[i].key), ranks[i]);
      }
    }
  }
}

TEST(FtsHits, NoHits) {
  FtsIndex index(false);
  EXPECT_TRUE(index.scored_hits("kettle", false).empty());
  index.insert(key_of(1), "kettle");
  const FtsHits none = index.scored_hits("teapot", false);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none.first(5).empty());
  EXPECT_EQ(none.rank_of(key_of(1)), std::nullopt);
  EXPECT_EQ(FtsHits().rank_of(key_of(1)), std::nullopt);
}

}  // namespace
}  // namespace tq::fts
