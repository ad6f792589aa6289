// The vector sidecar: exact search against brute force, the slot
// bookkeeping under inserts, updates and removals, refusals, loading from
// records, and the approximate mode with its exact re-rank (including
// PQ recall@10 against exact search on clustered data).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <random>

#include "index_fixtures.h"
#include "vector/codebook.h"
#include "vector/normalise.h"
#include "vector/sidecar.h"

namespace tq::vector {
namespace {

using index_test::clustered_vectors;
using index_test::FakeRecords;
using index_test::key_of;
using index_test::reference_l2;
using index_test::stored_form;
using index_test::uniform_vectors;

int32_t order_of(float f) {
  int32_t b = std::bit_cast<int32_t>(f);
  return b ^ static_cast<int32_t>(static_cast<uint32_t>(b >> 31) >> 1);
}

// Brute force over (key, stored vector) with the ranking order.
std::vector<KeyDistance> brute_force(const std::map<ObjectKey, std::vector<float>>& stored,
                                     const std::vector<float>& query, size_t k) {
  // Normalises the query but not the stored vectors, so callers must fill the map with vectors
  // already in their stored form.
  std::vector<float> q = unit_normalised(query);
  std::vector<KeyDistance> all;
  for (const auto& [key, v] : stored) {
    float d = reference_l2(q, v);
    // A NaN in either vector makes the distance NaN. Searches leave such vectors out, and if kept
    // here they would sort by their bits and take up ranks.
    if (!std::isnan(d)) all.push_back({key, d});
  }
  // Distance first, then the smaller key. Keys are unique in the map, so no two entries compare
  // equal and the expected order is fully determined even though std::sort isn't stable.
  std::sort(all.begin(), all.end(), [](const KeyDistance& a, const KeyDistance& b) {
    if (order_of(a.distance) != order_of(b.distance)) return order_of(a.distance) < order_of(b.distance);
    return a.key < b.key;
  });
  // The guard matters because resize would otherwise pad the list with made-up entries when k
  // exceeds the number of candidates.
  if (all.size() > k) all.resize(k);
  return all;
}

// The size check must come first, since the loop indexes both lists by the length of one. A failed
// ASSERT leaves this helper but not the test that called it.
void expect_same(const std::vector<KeyDistance>& got, const std::vector<KeyDistance>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].key, want[i].key) << what << " rank " << i;
    // Comparing bits is stricter than comparing floats: 0.0 and -0.0 would pass as equal floats
    // but differ here.
    EXPECT_EQ(std::bit_cast<uint32_t>(got[i].distance), std::bit_cast<uint32_t>(want[i].distance))
        << what << " rank " << i;
  }
}

// Walks the slots and asks for the way back from key to slot. A key listed in two slots fails as
// well, because slot_of can name just one of them.
void expect_consistent_slots(const Sidecar& s) {
  for (uint32_t i = 0; i < s.size(); ++i) {
    auto slot = s.slot_of(s.keys()[i]);
    ASSERT_TRUE(slot.has_value());
    ASSERT_EQ(*slot, i);
  }
}

TEST(SidecarExact, TopKMatchesBruteForceAcrossBlockBoundaries) {
  struct Case {
    size_t n, dim;
  };
  // The counts 15, 16 and 17 lie on both sides of a multiple of 16, and 100 and 333 leave a
  // remainder of 4 and 13, so full and partly filled last groups are both scanned.
  const Case cases[] = {{1, 8}, {15, 8}, {16, 8}, {17, 8}, {100, 24}, {333, 96}};
  for (const Case& c : cases) {
    auto data = uniform_vectors(c.n, c.dim, static_cast<uint32_t>(c.n));
    // Duplicated embeddings make equal distances: the older key must win.
    if (c.n > 4) data[c.n - 1] = data[1], data[c.n - 2] = data[1];
    FakeRecords records;
    std::map<ObjectKey, std::vector<float>> stored;
    for (size_t i = 0; i < c.n; ++i) {
      records.add(key_of(i), data[i]);
      // The sidecar here is loaded from records, so the reference takes the form a record gives
      // back. Tests that insert vectors directly use unit_normalised instead.
      stored[key_of(i)] = stored_form(data[i]);
    }
    Sidecar s = Sidecar::load(records, nullptr).sidecar;
    ASSERT_EQ(s.size(), c.n);
    EXPECT_EQ(s.width(), c.dim);
    EXPECT_FALSE(s.approximate());
    // Built in ascending key order.
    for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(s.keys()[i], key_of(i));
    auto queries = uniform_vectors(5, c.dim, 99);
    // Adds a query that is itself one of the loaded embeddings, so a distance at or near zero is
    // ranked too.
    queries.push_back(data[c.n / 2]);
    for (const auto& q : queries) {
      // k = n + 3 asks for more than exists and must return n results without padding. For n = 1,
      // k = 5 already does the same.
      for (size_t k : {size_t{1}, size_t{5}, c.n, c.n + 3}) {
        auto got = s.search_top(records, q, k);
        ASSERT_TRUE(got.ok());
        expect_same(got.value(), brute_force(stored, q, k),
                    "n=" + std::to_string(c.n) + " k=" + std::to_string(k));
      }
    }
  }
}

// Runs random inserts, updates and removals against a plain map as the model. The seed is fixed,
// so a failure repeats at the same step.
TEST(SidecarExact, InsertUpdateRemoveKeepSlotsAndResults) {
  std::mt19937 rng(11);
  const size_t dim = 12;
  // Up to 60 different keys can be live at once, so a capacity of 8 makes the sidecar grow beyond
  // what it was given.
  Sidecar s = Sidecar::with_capacity(nullptr, 8);
  std::map<ObjectKey, std::vector<float>> stored;
  // An empty record store: in exact mode the results have to come from the sidecar's own vectors.
  FakeRecords none;
  auto queries = uniform_vectors(3, dim, 5);
  for (int step = 0; step < 600; ++step) {
    // Drawing from 60 keys over 600 steps makes repeats common, so inserts often hit a key that is
    // already stored and removals often hit one that is absent.
    ObjectKey key = key_of(rng() % 60);
    if (rng() % 3 == 0) {
      s.remove(key);
      stored.erase(key);
    } else {
      auto v = uniform_vectors(1, dim, static_cast<uint32_t>(rng()))[0];
      ASSERT_TRUE(s.insert(key, v).ok());
      stored[key] = unit_normalised(v);
    }
    // Checks at steps 0, 25, up to 575, and again after the last step, 25 times in all, which
    // keeps the brute-force comparison cheap.
    if (step % 25 == 0 || step == 599) {
      ASSERT_EQ(s.size(), stored.size());
      expect_consistent_slots(s);
      // Follows the key to its slot before reading the vector, so a removal that moved the key but
      // not its vector, or the reverse, shows up here.
      for (const auto& [k, v] : stored) ASSERT_EQ(s.vector_at(*s.slot_of(k)), v);
      for (const auto& q : queries) expect_same(s.search_top(none, q, 7).value(), brute_force(stored, q, 7), "step");
    }
  }
}

TEST(SidecarExact, RemovalMovesTheLastSlotIntoTheHole) {
  struct Case {
    size_t count;
    size_t removed;
  };
  // The only vector, the last slot, a middle slot, a slot across a block.
  const Case cases[] = {{1, 0}, {5, 4}, {5, 1}, {40, 3}, {17, 16}, {17, 0}};
  for (const Case& c : cases) {
    Sidecar s = Sidecar::with_capacity(nullptr, c.count);
    auto data = uniform_vectors(c.count, 4, 3);
    // push stores the vector as given, so it is normalised beforehand; insert takes the raw vector
    // and normalises it itself.
    for (size_t i = 0; i < c.count; ++i) ASSERT_TRUE(s.push(key_of(i), unit_normalised(data[i])).ok());
    const ObjectKey last = key_of(c.count - 1);
    s.remove(key_of(c.removed));
    s.remove(key_of(1000));  // absent: nothing happens
    ASSERT_EQ(s.size(), c.count - 1);
    EXPECT_FALSE(s.slot_of(key_of(c.removed)).has_value());
    expect_consistent_slots(s);
    // When the last slot is the one removed, nothing moves. Otherwise the last key takes over the
    // freed slot: for {5, 1}, key 4 goes from slot 4 to slot 1 and brings its vector with it.
    if (c.removed != c.count - 1) {
      EXPECT_EQ(s.slot_of(last), c.removed);
      EXPECT_EQ(s.vector_at(static_cast<uint32_t>(c.removed)), unit_normalised(data[c.count - 1]));
    }
  }
}

TEST(SidecarExact, Refusals) {
  Sidecar s = Sidecar::with_capacity(nullptr, 4);
  auto empty = s.insert(key_of(1), std::vector<float>{});
  ASSERT_FALSE(empty.ok());
  // The refused empty vector must not fix a width, or the three-wide inserts that follow would be
  // turned away.
  EXPECT_EQ(s.width(), 0u);

  ASSERT_TRUE(s.insert(key_of(1), std::vector<float>{1, 0, 0}).ok());
  ASSERT_TRUE(s.insert(key_of(2), std::vector<float>{0, 1, 0}).ok());
  // Another width: refused for a new key and for an existing one, whose old
  // vector stays searchable.
  for (int which : {3, 1}) {
    auto r = s.insert(key_of(which), std::vector<float>{1, 1});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, VectorError::Kind::Corrupt);
    EXPECT_EQ(r.error().message, "embedding width doesn't match this sidecar's other vectors");
  }
  // Neither refusal changed the count: key 3 was not added, and key 1 was not dropped on the way
  // to replacing it.
  EXPECT_EQ(s.size(), 2u);
  FakeRecords none;
  // The query is normalised to (1, 0, 0), which equals key 1's vector, so the distance is exactly
  // zero despite the query's length of 2.
  auto top = s.search_top(none, std::vector<float>{2, 0, 0}, 1).value();
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].key, key_of(1));
  EXPECT_EQ(top[0].distance, 0.0f);

  // A query of another width is refused, not compared.
  auto q = s.search_top(none, std::vector<float>{1, 0}, 1);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().message,
            "squared_l2 called with mismatched embedding dimensions (2 vs 3); a caller compared vectors from two "
            "different embedding identities");
  // The same width mismatch reaches callers in three ways: score_keys returns an error,
  // exact_scores returns no value, and score_filtered returns an empty list.
  EXPECT_FALSE(s.score_keys(std::vector<float>{1, 0}, std::vector<ObjectKey>{key_of(1)}).ok());
  EXPECT_FALSE(s.exact_scores(none, std::vector<float>{1, 0}, key_of(1)).has_value());
  EXPECT_TRUE(s.score_filtered(none, std::vector<float>{1, 0}, std::vector<ObjectKey>{key_of(1)}, 5).empty());

  // Once empty, the next vector fixes the width again.
  s.remove(key_of(1));
  s.remove(key_of(2));
  ASSERT_TRUE(s.insert(key_of(5), std::vector<float>{1, 2}).ok());
  EXPECT_EQ(s.width(), 2u);
}

TEST(SidecarExact, ZeroQueryAndNaNVectors) {
  Sidecar s = Sidecar::with_capacity(nullptr, 4);
  ASSERT_TRUE(s.insert(key_of(1), std::vector<float>{3, 4}).ok());  // stored as (0.6, 0.8)
  ASSERT_TRUE(s.insert(key_of(2), std::vector<float>{0, 0}).ok());  // stored unscaled
  // A vector with NaN is accepted on insert and keeps its slot; it is the scoring calls that deal
  // with it.
  ASSERT_TRUE(s.insert(key_of(3), std::vector<float>{NAN, 1}).ok());
  FakeRecords none;
  // A zero query is not normalised: distances are the stored squared norms;
  // the NaN vector drops out of searches.
  auto top = s.search_top(none, std::vector<float>{0, 0}, 10).value();
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].key, key_of(2));
  EXPECT_EQ(top[0].distance, 0.0f);
  EXPECT_EQ(top[1].key, key_of(1));
  EXPECT_EQ(top[1].distance, 0.6f * 0.6f + 0.8f * 0.8f);
  // A stored vector that can't be compared scores INFINITY here, while a key with no slot gives no
  // value, so a caller can tell the two apart. sidecar_exact_distance gives no value for the NaN
  // vector.
  EXPECT_EQ(s.exact_scores(none, std::vector<float>{1, 0}, key_of(3)), INFINITY);
  EXPECT_FALSE(s.sidecar_exact_distance(std::vector<float>{1, 0}, key_of(3)).has_value());
  EXPECT_FALSE(s.exact_scores(none, std::vector<float>{1, 0}, key_of(9)).has_value());
  auto scored = s.score_keys(std::vector<float>{1, 0}, std::vector<ObjectKey>{key_of(3), key_of(1), key_of(9)}).value();
  // Of the three keys asked for, the NaN vector (3) and the unknown key (9) are both left out
  // without an error.
  ASSERT_EQ(scored.size(), 1u);
  EXPECT_EQ(scored[0].key, key_of(1));
}

TEST(SidecarExact, EmptyOrZeroKReadsNothing) {
  FakeRecords records;
  records.add(key_of(1), {1, 0});
  Sidecar empty = Sidecar::with_capacity(nullptr, 0);
  EXPECT_TRUE(empty.search_top(records, std::vector<float>{1, 0}, 10).value().empty());
  Sidecar one = Sidecar::load(records, nullptr).sidecar;
  // Loading has already read the records, so the counter is reset to count just the calls that
  // follow.
  records.reads = 0;
  EXPECT_TRUE(one.search_top(records, std::vector<float>{1, 0}, 0).value().empty());
  EXPECT_TRUE(one.score_keys(std::vector<float>{1, 0}, std::vector<ObjectKey>{}).value().empty());
  EXPECT_EQ(records.reads, 0u);
}

TEST(SidecarExact, ScoreKeysAndScoreFiltered) {
  FakeRecords none;
  Sidecar s = Sidecar::with_capacity(nullptr, 8);
  auto data = uniform_vectors(6, 5, 21);
  data[4] = data[2];  // equal distances: keys 2 and 4
  std::map<ObjectKey, std::vector<float>> stored;
  for (size_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(s.insert(key_of(i), data[i]).ok());
    stored[key_of(i)] = unit_normalised(data[i]);
  }
  std::vector<float> q = uniform_vectors(1, 5, 8)[0];
  // Asked out of key order, with 4 ahead of its equal 2, so the results show whether ties fall to
  // key order or to the order given.
  std::vector<ObjectKey> asked = {key_of(4), key_of(7), key_of(2), key_of(0)};
  auto scored = s.score_keys(q, asked).value();
  ASSERT_EQ(scored.size(), 3u);  // key 7 has no slot
  std::map<ObjectKey, std::vector<float>> subset = {{key_of(4), stored[key_of(4)]},
                                                    {key_of(2), stored[key_of(2)]},
                                                    {key_of(0), stored[key_of(0)]}};
  expect_same(scored, brute_force(subset, q, 10), "score_keys");
  // With keys 2 and 4 tied, the first two results are either 2, 4 or 0, 2. Both need key 2 ahead
  // of key 4, so exact mode breaks the tie by key wherever key 0 lands.
  expect_same(s.score_filtered(none, q, asked, 2), brute_force(subset, q, 2), "score_filtered");
}

TEST(SidecarLoad, SkipsIneligibleRecordsAndListsDamagedOnes) {
  FakeRecords records;
  records.add(key_of(5), {1, 0, 0});
  records.add(key_of(1), {0, 1, 0});
  // Has everything a loadable record needs except vector_eligible, which stays at its default. The
  // later records are copied from it and changed in one or two respects.
  EmbeddingRead not_eligible;
  not_eligible.outcome = EmbeddingRead::Outcome::Read;
  not_eligible.is_data = true;
  not_eligible.has_embedding = true;
  not_eligible.embedding = fp16_section_from_f32(std::vector<float>{1, 1, 1});
  records.put(key_of(2), not_eligible);
  EmbeddingRead odd = not_eligible;
  odd.vector_eligible = true;
  // Shortens the section so it no longer holds three whole values. Such a record is skipped but
  // not listed as damaged.
  odd.embedding.pop_back();
  records.put(key_of(3), odd);
  EmbeddingRead damaged;
  damaged.outcome = EmbeddingRead::Outcome::Damaged;
  records.put(key_of(4), damaged);
  EmbeddingRead unreadable;
  // Unreadable is a different outcome from Damaged: key 6 is neither loaded nor reported.
  unreadable.outcome = EmbeddingRead::Outcome::Unreadable;
  records.put(key_of(6), unreadable);
  EmbeddingRead not_data = not_eligible;
  not_data.vector_eligible = true;
  not_data.is_data = false;
  records.put(key_of(7), not_data);
  records.add(key_of(8), {1, 1});  // another width: skipped, not damaged
  records.add(key_of(9), {0, 0, 1});
  records.mark_deleted(key_of(9));
  records.put(key_of(10), damaged);
  records.mark_deleted(key_of(10));  // tombstones are not read at all

  Sidecar::Loaded loaded = Sidecar::load(records, nullptr);
  // Key 5 was added first, yet key 1 leads: loading goes in ascending key order. That also means
  // key 1 fixes the width at 3, which is why the two-wide key 8 is the one skipped.
  ASSERT_EQ(loaded.sidecar.keys(), (std::vector<ObjectKey>{key_of(1), key_of(5)}));
  ASSERT_EQ(loaded.damaged.size(), 1u);
  // Damage is reported by the record's location, not by its key.
  EXPECT_EQ(loaded.damaged[0], records.find(key_of(4))->location);
  EXPECT_EQ(Sidecar::rebuild(records, nullptr).keys(), loaded.sidecar.keys());
}

// ---- approximate mode ----

struct ApproxFixture {
  FakeRecords records;
  // The embeddings before any conversion, for adding further records that must match an existing
  // one exactly.
  std::vector<std::vector<float>> raw;
  std::map<ObjectKey, std::vector<float>> stored;
  std::shared_ptr<const Codebook> codebook;
  // An empty exact sidecar holds the place until make_approx has a codebook to load with.
  Sidecar sidecar = Sidecar::with_capacity(nullptr, 0);
};

// Builds records, reference vectors, codebook and sidecar in that order: training needs the stored
// vectors, and loading needs the finished codebook to encode them. m is the number of code bytes
// per vector and k the number of entries in each of the m table rows.
ApproxFixture make_approx(size_t n, size_t dim, uint16_t m, uint16_t k, size_t clusters, uint32_t seed) {
  ApproxFixture f;
  auto data = clustered_vectors(n, dim, clusters, 0.35f, seed);
  f.raw = data;
  for (size_t i = 0; i < n; ++i) {
    f.records.add(key_of(i), data[i]);
    f.stored[key_of(i)] = stored_form(data[i]);
  }
  std::vector<std::vector<float>> training;
  // Trains on the stored forms, since those are what gets encoded. The map yields them in key
  // order, so the training input is the same on each run.
  for (const auto& [key, v] : f.stored) training.push_back(v);
  f.codebook = std::make_shared<const Codebook>(
      Codebook::train(training, EmbeddingModelId{}, static_cast<uint16_t>(dim), m, k, 1).value());
  f.sidecar = Sidecar::load(f.records, f.codebook).sidecar;
  return f;
}

TEST(SidecarApproximate, RecallAtTenAgainstExactSearch) {
  const size_t dim = 64;
  ApproxFixture f = make_approx(4000, dim, 16, 256, 40, 17);
  ASSERT_TRUE(f.sidecar.approximate());
  ASSERT_EQ(f.sidecar.size(), 4000u);
  EXPECT_EQ(f.sidecar.code_width(), 16u);
  // With a codebook the sidecar keeps codes rather than float vectors, so it reports no vector
  // width.
  EXPECT_EQ(f.sidecar.width(), 0u);
  Sidecar exact = Sidecar::load(f.records, nullptr).sidecar;

  // Queries near stored points, as real recall queries are.
  auto noise = uniform_vectors(100, dim, 23);
  size_t found = 0, wanted = 0;
  for (size_t qi = 0; qi < noise.size(); ++qi) {
    // The largest product is 99 * 37 = 3663, below 4000, so the 100 queries start from 100
    // different keys.
    std::vector<float> q = f.stored[key_of(qi * 37 % 4000)];
    for (size_t c = 0; c < dim; ++c) q[c] += 0.05f * noise[qi][c];
    auto truth = exact.search_top(f.records, q, 10).value();
    auto approx = f.sidecar.search_top(f.records, q, 10).value();
    ASSERT_EQ(approx.size(), 10u);
    // The re-rank gives exact distances, sorted.
    std::vector<float> unit_q = unit_normalised(q);
    for (size_t i = 0; i < approx.size(); ++i) {
      // Exact equality is intended: a distance summed from code tables would be close to this
      // value but not the same.
      EXPECT_EQ(approx[i].distance, reference_l2(unit_q, f.stored[approx[i].key]));
      if (i > 0) {
        EXPECT_LE(approx[i - 1].distance, approx[i].distance);
      }
    }
    for (const auto& t : truth) {
      ++wanted;
      // Counts a true neighbour wherever it stands in the approximate list. With 100 queries of 10
      // neighbours, wanted ends at 1000, so the threshold tolerates 100 misses.
      found += std::any_of(approx.begin(), approx.end(), [&](const KeyDistance& a) { return a.key == t.key; });
    }
  }
  const double recall = static_cast<double>(found) / static_cast<double>(wanted);
  // About 0.95 on this data; a fault in coding, tables or the re-rank falls
  // far below.
  EXPECT_GE(recall, 0.9) << "recall@10 = " << recall;
}

TEST(SidecarApproximate, CodeDistancesAndExactScores) {
  ApproxFixture f = make_approx(300, 16, 4, 16, 6, 3);
  std::vector<float> q = uniform_vectors(1, 16, 4)[0];
  std::vector<float> table = f.codebook->distance_table(q).value();
  std::vector<ObjectKey> asked = {key_of(7), key_of(400), key_of(3)};
  auto scored = f.sidecar.score_keys(q, asked).value();
  ASSERT_EQ(scored.size(), 2u);
  for (const auto& kd : scored) {
    std::vector<uint8_t> code = f.sidecar.code_at(*f.sidecar.slot_of(kd.key));
    EXPECT_EQ(code, f.codebook->encode(f.stored[kd.key]).value());
    float sum = 0.0f;
    // The table has one row of 16 entries per code byte, so byte j with value c reads entry j * 16
    // + c; byte 2 with value 5 reads entry 37. Float addition depends on order, so the exact match
    // below relies on summing from row 0 upwards.
    for (size_t j = 0; j < code.size(); ++j) sum += table[j * 16 + code[j]];
    EXPECT_EQ(kd.distance, sum);
  }
  std::vector<float> unit_q = unit_normalised(q);
  EXPECT_EQ(f.sidecar.exact_scores(f.records, q, key_of(7)), reference_l2(unit_q, f.stored[key_of(7)]));
  // The codes can't give an exact distance, so this call has no answer in approximate mode, while
  // exact_scores gets one by reading the record.
  EXPECT_FALSE(f.sidecar.sidecar_exact_distance(unit_q, key_of(7)).has_value());
  // Gone from the records: no exact distance.
  f.records.forget(key_of(7));
  EXPECT_FALSE(f.sidecar.exact_scores(f.records, q, key_of(7)).has_value());

  // Many keys at once, read on a pool's threads: each key's own answer, in
  // the keys' order, the unknown and the gone ones among them.
  std::vector<ObjectKey> many;
  // 7 and 320 share no factor, so this visits each key from 0 to 319 once, out of order: 0, 7, 14,
  // and after 315 comes 2.
  for (uint64_t i = 0; i < 320; ++i) many.push_back(key_of((i * 7) % 320));
  workers::WorkerPool pool(3, 1);
  const std::vector<std::optional<float>> at_once = f.sidecar.exact_scores_of(f.records, q, many, &pool);
  ASSERT_EQ(at_once.size(), many.size());
  size_t unplaced = 0;
  for (size_t i = 0; i < many.size(); ++i) {
    // Compares optionals, so a key without an answer must lack one in both calls.
    EXPECT_EQ(at_once[i], f.sidecar.exact_scores(f.records, q, many[i])) << i;
    unplaced += at_once[i].has_value() ? 0 : 1;
  }
  EXPECT_EQ(unplaced, 21u) << "key 7 is gone and keys 300 to 319 were never stored";

  auto wrong = f.sidecar.search_top(f.records, std::vector<float>(15, 1.0f), 3);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "query length doesn't match this codebook's embedding_dim");
  auto bad_insert = f.sidecar.insert(key_of(999), std::vector<float>(15, 1.0f));
  ASSERT_FALSE(bad_insert.ok());
  EXPECT_EQ(bad_insert.error().message, "vector length doesn't match this codebook's embedding_dim");
}

TEST(SidecarApproximate, ReRankDropsKeysWhoseRecordsAreGone) {
  ApproxFixture f = make_approx(300, 16, 4, 16, 6, 8);
  std::vector<float> q = f.stored[key_of(10)];
  auto before = f.sidecar.search_top(f.records, q, 3).value();
  ASSERT_EQ(before.size(), 3u);
  // The query is key 10's own stored vector, so its exact distance is zero and it should rank
  // first before its record is forgotten.
  EXPECT_EQ(before[0].key, key_of(10));
  // The key is still in the sidecar, but its record can no longer be found.
  f.records.forget(key_of(10));
  auto after = f.sidecar.search_top(f.records, q, 3).value();
  for (const auto& kd : after) EXPECT_NE(kd.key, key_of(10));
  // Just an upper bound: the dropped key may leave the answer short or let another candidate move
  // up.
  EXPECT_LE(after.size(), 3u);
}

TEST(SidecarApproximate, ScoreFilteredKeepsTheGivenOrderOnTies) {
  ApproxFixture f = make_approx(300, 16, 4, 16, 6, 9);
  // Two more keys with the embedding of key 5: three equal exact distances.
  std::vector<float> copy = f.raw[5];
  // The two copies go into the records but not into the sidecar, so they have no slot.
  // score_filtered still ranks them, because in approximate mode it scores from the records.
  f.records.add(key_of(1000), copy);
  f.records.add(key_of(1001), copy);
  std::vector<ObjectKey> asked = {key_of(1001), key_of(5), key_of(1000), key_of(77)};
  auto got = f.sidecar.score_filtered(f.records, copy, asked, 3);
  ASSERT_EQ(got.size(), 3u);
  // Ties keep the order of the request here, 1001 before 5 before 1000, unlike exact mode, where
  // the smaller key comes first.
  EXPECT_EQ(got[0].key, key_of(1001));
  EXPECT_EQ(got[1].key, key_of(5));
  EXPECT_EQ(got[2].key, key_of(1000));
}

TEST(SidecarApproximate, InsertRemoveKeepCodesInStep) {
  ApproxFixture f = make_approx(100, 16, 4, 16, 4, 12);
  auto extra = uniform_vectors(40, 16, 77);
  for (size_t i = 0; i < extra.size(); ++i) ASSERT_TRUE(f.sidecar.insert(key_of(500 + i), extra[i]).ok());
  // Removes keys 0, 3, up to 99, which is 34 keys. Key 1 is not among them, so the insert that
  // follows is an update and adds nothing to the size.
  for (size_t i = 0; i < 100; i += 3) f.sidecar.remove(key_of(i));
  ASSERT_TRUE(f.sidecar.insert(key_of(1), extra[0]).ok());  // update in place
  expect_consistent_slots(f.sidecar);
  for (size_t i = 0; i < extra.size(); ++i)
    EXPECT_EQ(f.sidecar.code_at(*f.sidecar.slot_of(key_of(500 + i))), f.codebook->encode(extra[i]).value());
  // The update must overwrite the old code; after the removals, a stale or misplaced code would
  // show as a mismatch here.
  EXPECT_EQ(f.sidecar.code_at(*f.sidecar.slot_of(key_of(1))), f.codebook->encode(extra[0]).value());
  EXPECT_EQ(f.sidecar.size(), 100u - 34u + 40u);
}

}  // namespace
}  // namespace tq::vector
