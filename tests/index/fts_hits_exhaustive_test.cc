// A word search's hits against an exhaustive search written out here from
// the index's own figures (postings, lengths, floors, hashes): every term's
// contribution summed per document in query order, every hit sorted by
// score, text hash and key, competition ranks over the whole list. The
// hits must give the same first n for every n from 0 past the end, the
// same scores bit for bit, and the same rank for every key asked (hits,
// documents the query misses, keys the index never saw), over small
// indexes built to hold what a shortcut gets wrong: identical texts, equal
// scores of other texts and of other sums, scores a few units in the last
// place apart, large groups of equal scores beside a few that differ
// slightly, repeated query words, stop words, words the index lacks,
// single documents, reused document numbers and length floors.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fts/fts_hits.h"
#include "fts/fts_index.h"
#include "fts/tokenizer.h"
#include "index_fixtures.h"
#include "workers/worker_pool.h"

namespace tq::fts::exhaustive_test {
namespace {

using index_test::key_of;

uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

struct Exhaustive {
  std::vector<KeyScore> sorted;
  std::map<ObjectKey, uint32_t> rank;
  // Each hit's terms' contributions in the order they were summed.
  std::map<ObjectKey, std::vector<float>> sums;
};

// The search as its definition reads, with nothing left out and nothing
// ordered lazily.
Exhaustive exhaustive_search(const FtsIndex& index, std::string_view query, bool use_length_floors) {
  Exhaustive out;
  const size_t n = index.document_count();
  if (n == 0 || index.term_count() == 0) return out;
  const uint64_t total = index.total_tokens() + (use_length_floors ? index.floor_excess() : 0);
  const float n_f = static_cast<float>(n);
  const float avgdl = static_cast<float>(total) / n_f;
  std::vector<std::string> tokens = fts_tokenize(query);
  if (index.normalize()) normalise_tokens(tokens);
  std::set<std::string> seen;
  std::map<ObjectKey, float> scores;
  for (const std::string& token : tokens) {
    if (!seen.insert(token).second) continue;
    const std::vector<std::pair<ObjectKey, uint32_t>> postings = index.postings(token);
    if (postings.empty()) continue;
    const float df = static_cast<float>(postings.size());
    const float idf = std::log((n_f - df + 0.5f) / (df + 0.5f) + 1.0f);
    for (const auto& [key, count] : postings) {
      uint32_t dl = *index.doc_len(key);
      if (use_length_floors && index.length_floor(key)) dl = *index.length_floor(key);
      const float tf = static_cast<float>(count);
      const float part = (static_cast<float>(dl) * 0.75f / avgdl + 0.25f) * 1.2f;
      const float contribution = tf * 2.2f * idf / (part + tf);
      scores[key] += contribution;
      out.sums[key].push_back(contribution);
    }
  }
  for (const auto& [key, score] : scores) out.sorted.push_back(KeyScore{key, score});
  std::sort(out.sorted.begin(), out.sorted.end(), [&](const KeyScore& a, const KeyScore& b) {
    if (a.score != b.score) return a.score > b.score;
    const uint64_t ha = *index.text_hash(a.key), hb = *index.text_hash(b.key);
    if (ha != hb) return ha < hb;
    return a.key < b.key;
  });
  for (size_t i = 0; i < out.sorted.size(); ++i) {
    const bool tied = i > 0 && bits_of(out.sorted[i].score) == bits_of(out.sorted[i - 1].score);
    out.rank[out.sorted[i].key] = tied ? out.rank[out.sorted[i - 1].key] : static_cast<uint32_t>(i + 1);
  }
  return out;
}

struct Corpus {
  Corpus(const char* corpus_name, bool normalize) : name(corpus_name), index(normalize) {}
  const char* name;
  FtsIndex index;
  std::vector<ObjectKey> keys;  // every key ever inserted, some removed again
  std::vector<std::string> queries;
  // Every first n read, or for a large corpus the first few dozen, a
  // spread of the rest and the last few.
  bool every_prefix = true;

  void add(uint64_t n, const std::string& text) {
    keys.push_back(key_of(n));
    index.insert(keys.back(), text);
  }
};

std::string filler(size_t words, const char* stem = "pad") {
  std::string text;
  for (size_t w = 0; w < words; ++w) text += std::string(" ") + stem + std::to_string(w % 7);
  return text;
}

// Identical texts under scattered keys, equal scores of other texts (other
// filler, or another word found as often), lengths a word apart, repeats of
// the query's words, and texts taken out and put back so that postings are
// out of document order and numbers are reused.
Corpus ties_of_every_kind() {
  Corpus c("ties of every kind", false);
  for (uint64_t i = 0; i < 240; ++i) {
    const uint64_t shape = i % 19;
    std::string text = shape % 3 == 0 ? "kettle" : shape % 3 == 1 ? "teapot" : "kettle teapot";
    if (shape % 4 == 0) text += " descale descale";
    text += filler(shape % 5, i % 2 == 0 ? "pad" : "mat");
    c.add((i * 7919) % 100003, text);
  }
  // "kettle" and "teapot" stand in as many texts alone, so they weigh alike.
  for (uint64_t i = 0; i < 40; ++i) c.add(200000 + i, "boiler" + filler(i % 3));
  for (uint64_t i = 0; i < 240; i += 11) c.index.remove(c.keys[i]);
  for (uint64_t i = 0; i < 240; i += 22) c.index.insert(c.keys[i], "kettle descale" + filler(i % 4));
  c.queries = {"kettle teapot descale", "descale kettle kettle", "teapot", "boiler kettle absentword",
               "absentword", ""};
  return c;
}

// A large group of equal scores beside a few that are larger by a word that
// every text holds (so it adds very little), a group of texts a word longer
// and a few long texts, some with length floors.
Corpus groups_and_near_ties() {
  Corpus c("groups of equal scores and near ties", false);
  c.every_prefix = false;
  uint64_t n = 0;
  for (uint64_t i = 0; i < 1300; ++i) c.add(n++, "kettle everyword" + filler(6));
  for (uint64_t i = 0; i < 12; ++i) c.add(n++, "kettle everyword everyword" + filler(5));
  for (uint64_t i = 0; i < 300; ++i) c.add(n++, "kettle everyword" + filler(7));
  for (uint64_t i = 0; i < 200; ++i) c.add(n++, "descale everyword" + filler(6 + i % 40));
  for (uint64_t i = 0; i < 30; ++i) c.add(n++, "kettle descale everyword" + filler(300 + i));
  for (uint64_t i = 0; i < c.keys.size(); i += 13) c.index.set_length_floor(c.keys[i], 40 + static_cast<uint32_t>(i % 90));
  c.queries = {"kettle descale everyword", "everyword", "kettle kettle descale"};
  return c;
}

// With length floors: a group of more than a thousand texts whose floor,
// far above every length, is one value, beside a few whose floors differ
// from it by one or a few words, so that their scores lie some dozens of
// units in the last place from the group's on either side; and ordinary
// texts, which score far higher.
Corpus floors_near_a_large_group() {
  Corpus c("floors near a large group", false);
  c.every_prefix = false;
  uint64_t n = 0;
  for (uint64_t i = 0; i < 1100; ++i) c.add(n++, "kettle" + filler(6));
  for (uint64_t i = 0; i < 1100; ++i) c.index.set_length_floor(c.keys[i], 100000);
  for (uint32_t floor : {99995u, 99997u, 99999u, 100001u, 100002u, 100004u, 100008u}) {
    c.add(n++, "kettle" + filler(6, "mat"));
    c.index.set_length_floor(c.keys.back(), floor);
  }
  for (uint64_t i = 0; i < 100; ++i) c.add(n++, "kettle descale" + filler(i % 9));
  c.queries = {"kettle descale", "kettle"};
  return c;
}

// Texts of a few query words in many counts and lengths, so that sums of
// other terms come out equal in single precision and others a few units in
// the last place apart.
Corpus many_sums() {
  Corpus c("many sums", false);
  static const char* const kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
  std::mt19937_64 rng(1);
  for (uint64_t i = 0; i < 400; ++i) {
    std::string text;
    const size_t words = 1 + rng() % 5;
    for (size_t w = 0; w < words; ++w) text += std::string(kWords[rng() % 8]) + " ";
    const size_t pad = rng() % 12;
    const bool mat = rng() % 2 != 0;
    c.add(i, text + filler(pad, mat ? "mat" : "pad"));
  }
  for (uint64_t i = 0; i < c.keys.size(); i += 17) c.index.set_length_floor(c.keys[i], 20);
  c.queries = {"alpha bravo charlie delta echo foxtrot golf hotel", "hotel echo delta alpha alpha", "bravo zulu"};
  return c;
}

// Normalisation on: stop words dropped from texts and queries, plurals
// stemmed to the words they come from.
Corpus stop_words_and_stems() {
  Corpus c("stop words and stems", true);
  c.add(1, "The kettles and the boxes");
  c.add(2, "a kettle in a box");
  c.add(3, "boxes of matches");
  c.add(4, "the the the");
  c.add(5, "Kettle kettle KETTLES match");
  c.add(6, "status of the kettle");
  c.queries = {"the kettles", "boxes and matches", "the and of", "kettle status absentword"};
  return c;
}

Corpus one_document() {
  Corpus c("one document", false);
  c.add(7, "kettle descale kettle");
  c.queries = {"kettle", "descale kettle", "teapot"};
  return c;
}

Corpus two_identical_documents() {
  Corpus c("two identical documents", false);
  c.add(9, "kettle");
  c.add(8, "kettle");
  c.queries = {"kettle"};
  return c;
}

std::vector<Corpus> corpora() {
  std::vector<Corpus> all;
  all.push_back(ties_of_every_kind());
  all.push_back(groups_and_near_ties());
  all.push_back(floors_near_a_large_group());
  all.push_back(many_sums());
  all.push_back(stop_words_and_stems());
  all.push_back(one_document());
  all.push_back(two_identical_documents());
  return all;
}

// The keys whose ranks a round asks: every hit and document of the corpus
// and some the index never held.
std::vector<ObjectKey> asked_keys(const Corpus& corpus) {
  std::vector<ObjectKey> keys = corpus.keys;
  keys.push_back(key_of(999999));
  keys.push_back(key_of(0x7FFFFFFF));
  return keys;
}

// Runs the pieces on a pool's threads, or, for more pieces than a few,
// one after the other from the last, so that pieces of one document or
// none are run too.
FtsIndex::PieceRunner runner_for(workers::WorkerPool& pool) {
  return [&pool](size_t n, const std::function<void(size_t)>& task) {
    if (n <= 8) return pool.run(n, task);
    for (size_t i = n; i-- > 0;) task(i);
  };
}

void expect_prefix(const std::span<const KeyScore> got, const Exhaustive& want, size_t n, const std::string& where) {
  ASSERT_EQ(got.size(), std::min(n, want.sorted.size())) << where;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].key, want.sorted[i].key) << where << " at " << i;
    ASSERT_EQ(bits_of(got[i].score), bits_of(want.sorted[i].score)) << where << " at " << i;
  }
}

void expect_ranks(const FtsHits& hits, const Exhaustive& want, const std::vector<ObjectKey>& keys,
                  const std::string& where) {
  for (const ObjectKey& key : keys) {
    const auto it = want.rank.find(key);
    const std::optional<uint32_t> expected = it == want.rank.end() ? std::nullopt : std::optional(it->second);
    ASSERT_EQ(hits.rank_of(key), expected) << where << " key " << key.to_string();
  }
}

TEST(FtsHitsExhaustive, CorporaHoldTheTiesTheyAreFor) {
  // Without these the table below would not test what it claims.
  const Corpus ties = ties_of_every_kind();
  const Exhaustive t = exhaustive_search(ties.index, ties.queries[0], false);
  bool identical = false, other_text = false;
  for (size_t i = 1; i < t.sorted.size(); ++i) {
    if (bits_of(t.sorted[i].score) != bits_of(t.sorted[i - 1].score)) continue;
    const bool same_hash = ties.index.text_hash(t.sorted[i].key) == ties.index.text_hash(t.sorted[i - 1].key);
    (same_hash ? identical : other_text) = true;
  }
  EXPECT_TRUE(identical);
  EXPECT_TRUE(other_text);

  const Corpus sums = many_sums();
  const Exhaustive s = exhaustive_search(sums.index, sums.queries[0], false);
  bool equal_other_sums = false, ulps_apart = false;
  for (size_t i = 1; i < s.sorted.size(); ++i) {
    const uint32_t a = bits_of(s.sorted[i - 1].score), b = bits_of(s.sorted[i].score);
    if (a == b && s.sums.at(s.sorted[i].key) != s.sums.at(s.sorted[i - 1].key)) equal_other_sums = true;
    if (a != b && a - b <= 4) ulps_apart = true;
  }
  EXPECT_TRUE(equal_other_sums);
  EXPECT_TRUE(ulps_apart);

  const Corpus groups = groups_and_near_ties();
  const Exhaustive g = exhaustive_search(groups.index, groups.queries[0], false);
  std::map<uint32_t, size_t> of_score;
  for (const KeyScore& hit : g.sorted) ++of_score[bits_of(hit.score)];
  size_t largest = 0;
  for (const auto& [bits, count] : of_score) largest = std::max(largest, count);
  EXPECT_GT(largest, 1200u);

  // The floored group and its neighbours a few dozen units away, both
  // sides.
  const Corpus floored = floors_near_a_large_group();
  const Exhaustive f = exhaustive_search(floored.index, "kettle", true);
  std::map<uint32_t, size_t> of_floored;
  for (const KeyScore& hit : f.sorted) ++of_floored[bits_of(hit.score)];
  const auto group = std::max_element(of_floored.begin(), of_floored.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
  ASSERT_GT(group->second, 1024u);
  ASSERT_NE(group, of_floored.begin());
  ASSERT_NE(std::next(group), of_floored.end());
  EXPECT_LT(group->first - std::prev(group)->first, 200u);
  EXPECT_LT(std::next(group)->first - group->first, 200u);
}

TEST(FtsHitsExhaustive, EveryPrefixScoreAndRankEqualsTheExhaustiveSearch) {
  workers::WorkerPool pool(3, 1);
  const FtsIndex::PieceRunner run = runner_for(pool);
  for (const Corpus& corpus : corpora()) {
    const std::vector<ObjectKey> keys = asked_keys(corpus);
    for (const std::string& query : corpus.queries) {
      for (bool floors : {false, true}) {
        const Exhaustive want = exhaustive_search(corpus.index, query, floors);
        const size_t docs = corpus.keys.size();
        const std::vector<size_t> piece_counts = {1, 2, 3, docs + 5};
        for (size_t k = 0; k <= want.sorted.size() + 2; ++k) {
          if (!corpus.every_prefix && k > 40 && k % 61 != 0 && k + 3 < want.sorted.size()) continue;
          const size_t pieces = piece_counts[k % piece_counts.size()];
          const std::string where = std::string(corpus.name) + " \"" + query + "\" floors " +
                                    std::to_string(floors) + " pieces " + std::to_string(pieces) +
                                    " k " + std::to_string(k);
          const FtsHits hits = corpus.index.scored_hits(query, floors, pieces, run);
          ASSERT_EQ(hits.size(), want.sorted.size()) << where;
          // As recall reads them: readied first or not, the first k, the
          // ranks of the round's keys, then a grown round.
          if (k % 2 == 0) hits.prepare(k);
          expect_prefix(hits.first(k), want, k, where);
          if (k < 4 || k % 97 == 0 || k + 3 > want.sorted.size()) {
            expect_ranks(hits, want, keys, where);
          } else {
            // Fewer asked keys for the many prefixes in between: the hits
            // just past the prefix, and a spread of the rest.
            std::vector<ObjectKey> some;
            for (size_t i = k; i < std::min(k + 3, want.sorted.size()); ++i) some.push_back(want.sorted[i].key);
            for (size_t i = k % 29; i < keys.size(); i += 29) some.push_back(keys[i]);
            expect_ranks(hits, want, some, where);
          }
          expect_prefix(hits.first(2 * k + 1), want, 2 * k + 1, where + " grown");
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
    }
  }
}

// The hits of a selection of keys alone, ordered and ranked among
// themselves, against the exhaustive search kept to the same keys.
TEST(FtsHitsExhaustive, RestrictedHitsEqualTheExhaustiveSearchOfTheSelection) {
  for (const Corpus& corpus : corpora()) {
    for (const std::string& query : corpus.queries) {
      const Exhaustive whole = exhaustive_search(corpus.index, query, false);
      for (size_t stride : {1u, 2u, 5u}) {
        std::vector<ObjectKey> chosen;
        for (size_t i = stride / 2; i < corpus.keys.size(); i += stride) chosen.push_back(corpus.keys[i]);
        chosen.push_back(key_of(999999));
        Exhaustive want;
        const std::set<ObjectKey> chosen_set(chosen.begin(), chosen.end());
        for (const KeyScore& hit : whole.sorted)
          if (chosen_set.contains(hit.key)) want.sorted.push_back(hit);
        for (size_t i = 0; i < want.sorted.size(); ++i) {
          const bool tied = i > 0 && bits_of(want.sorted[i].score) == bits_of(want.sorted[i - 1].score);
          want.rank[want.sorted[i].key] = tied ? want.rank[want.sorted[i - 1].key] : static_cast<uint32_t>(i + 1);
        }
        const std::string where = std::string(corpus.name) + " \"" + query + "\" stride " + std::to_string(stride);
        const FtsHits all = corpus.index.scored_hits(query, false);
        (void)all.first(3);
        (void)all.rank_of(corpus.keys.front());
        const FtsHits restricted = all.restricted_to(chosen);
        ASSERT_EQ(restricted.size(), want.sorted.size()) << where;
        expect_ranks(restricted, want, asked_keys(corpus), where);
        for (size_t k : {size_t{0}, size_t{1}, size_t{7}, want.sorted.size() / 2, want.sorted.size() + 1})
          expect_prefix(restricted.first(k), want, k, where + " k " + std::to_string(k));
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace tq::fts::exhaustive_test
