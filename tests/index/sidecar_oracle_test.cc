// The approximate search and exact scores against an exhaustive oracle
// written out here from the index's definition: every slot scored from its
// code one table entry at a time, NaN dropped, the best 4k by distance then
// key, each of those read back, decoded, normalised and compared with plain
// loops, sorted stably, the first k kept. Small sidecars with ties
// (duplicate vectors), near-ties (vectors one half-precision step apart),
// zero, NaN and infinite vectors, records that are gone, unreadable or of
// another width, codebooks so coarse that the code order is far from the
// exact one, and k from 0 to past the count, on one thread and on a pool:
// the same keys in the same order with the same distance bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "index_fixtures.h"
#include "vector/codebook.h"
#include "vector/fp16_section.h"
#include "vector/sidecar.h"
#include "workers/worker_pool.h"

namespace tq::vector::oracle_test {
namespace {

using index_test::clustered_vectors;
using index_test::FakeRecords;
using index_test::key_of;
using index_test::reference_l2;

std::vector<float> unit(std::vector<float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  const float norm = std::sqrt(sum);
  if (norm > 1e-12f)
    for (float& x : v) x /= norm;
  return v;
}

int32_t order_of(float f) {
  const int32_t bits = std::bit_cast<int32_t>(f);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// The record's vector as the re-rank reads it, or none.
std::optional<std::vector<float>> read_back(const EmbeddingRecords& records, const ObjectKey& key) {
  const std::optional<IndexedKey> entry = records.find(key);
  if (!entry) return std::nullopt;
  const EmbeddingRead read = records.read(entry->location);
  if (read.outcome != EmbeddingRead::Outcome::Read || !read.is_data || !read.has_embedding) return std::nullopt;
  auto decoded = fp16_section_to_f32(read.embedding);
  if (!decoded.ok()) return std::nullopt;
  return unit(std::move(decoded).value());
}

std::vector<float> table_of(const Codebook& codebook, const std::vector<float>& q) {
  const size_t m = codebook.num_subquantizers(), k = codebook.centroids_per_subquantizer(), d = codebook.subvector_dim();
  std::vector<float> table(m * k);
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j < k; ++j) {
      float sum = 0.0f;
      for (size_t c = 0; c < d; ++c) {
        const float diff = q[i * d + c] - codebook.centroids()[(i * k + j) * d + c];
        sum += diff * diff;
      }
      table[i * k + j] = sum;
    }
  return table;
}

std::vector<KeyDistance> oracle_search_top(const Sidecar& sidecar, const EmbeddingRecords& records,
                                           const std::vector<float>& query, size_t k) {
  if (k == 0 || sidecar.empty()) return {};
  const std::vector<float> q = unit(query);
  const Codebook& codebook = *sidecar.codebook();
  const std::vector<float> table = table_of(codebook, q);
  std::vector<KeyDistance> coded;
  for (uint32_t slot = 0; slot < sidecar.size(); ++slot) {
    const std::vector<uint8_t> code = sidecar.code_at(slot);
    float sum = 0.0f;
    for (size_t j = 0; j < code.size(); ++j) sum += table[j * codebook.centroids_per_subquantizer() + code[j]];
    if (!std::isnan(sum)) coded.push_back(KeyDistance{sidecar.keys()[slot], sum});
  }
  std::sort(coded.begin(), coded.end(), [](const KeyDistance& a, const KeyDistance& b) {
    if (order_of(a.distance) != order_of(b.distance)) return order_of(a.distance) < order_of(b.distance);
    return a.key < b.key;
  });
  const size_t m = k > std::numeric_limits<size_t>::max() / 4 ? std::numeric_limits<size_t>::max() : 4 * k;
  if (coded.size() > m) coded.resize(m);
  std::vector<KeyDistance> exact;
  for (const KeyDistance& candidate : coded) {
    const auto v = read_back(records, candidate.key);
    if (!v || v->size() != q.size()) continue;
    const float d = reference_l2(q, *v);
    if (!std::isnan(d)) exact.push_back(KeyDistance{candidate.key, d});
  }
  std::stable_sort(exact.begin(), exact.end(),
                   [](const KeyDistance& a, const KeyDistance& b) { return order_of(a.distance) < order_of(b.distance); });
  if (exact.size() > k) exact.resize(k);
  return exact;
}

std::optional<float> oracle_exact_score(const Sidecar& sidecar, const EmbeddingRecords& records,
                                        const std::vector<float>& query, const ObjectKey& key) {
  if (!sidecar.slot_of(key)) return std::nullopt;
  const std::vector<float> q = unit(query);
  const auto v = read_back(records, key);
  if (!v || v->size() != q.size()) return std::nullopt;
  const float d = reference_l2(q, *v);
  return std::isnan(d) ? std::numeric_limits<float>::infinity() : d;
}

std::string shown(const std::vector<KeyDistance>& hits) {
  std::string out;
  for (const KeyDistance& h : hits)
    out += std::to_string(h.key.bytes[15] | (h.key.bytes[14] << 8)) + ":" +
           std::to_string(std::bit_cast<uint32_t>(h.distance)) + " ";
  return out;
}

void expect_same(const std::vector<KeyDistance>& want, const std::vector<KeyDistance>& got) {
  ASSERT_EQ(want.size(), got.size()) << "want " << shown(want) << "\ngot  " << shown(got);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].key, got[i].key) << "rank " << i << "\nwant " << shown(want) << "\ngot  " << shown(got);
    EXPECT_EQ(std::bit_cast<uint32_t>(want[i].distance), std::bit_cast<uint32_t>(got[i].distance)) << "rank " << i;
  }
}

struct Case {
  const char* name;
  size_t count;
  uint16_t dim;
  uint16_t subquantizers;
  uint16_t centroids;
};

// The store: clustered vectors, with runs of copies (ties), neighbours one
// half-precision step apart (near-ties), zero vectors, a NaN and an
// infinite component, and records changed under the sidecar after it was
// built: gone, unreadable, not Data, without a section, of odd length, of
// another width.
struct Fixture {
  FakeRecords records;
  std::vector<std::vector<float>> raw;
  std::shared_ptr<const Codebook> codebook;
  std::optional<Sidecar> sidecar;
};

std::unique_ptr<Fixture> make_fixture(const Case& c) {
  auto f = std::make_unique<Fixture>();
  f->raw = clustered_vectors(c.count, c.dim, std::max<size_t>(1, c.count / 20), 0.4f, static_cast<uint32_t>(c.count));
  for (size_t i = 0; i < c.count; ++i) {
    if (i % 9 == 4 && i > 0) f->raw[i] = f->raw[i - 1];
    if (i % 11 == 6) {
      f->raw[i] = f->raw[i - 1];
      // One half-precision step up in the first component.
      const uint16_t h = f32_to_f16(f->raw[i][0]);
      f->raw[i][0] = f16_to_f32(static_cast<uint16_t>(h + 1));
    }
    if (i % 23 == 10) std::fill(f->raw[i].begin(), f->raw[i].end(), 0.0f);
  }
  if (c.count > 30) {
    f->raw[17][1] = std::nanf("");
    f->raw[29][2] = 70000.0f;  // infinite as a half
  }
  for (size_t i = 0; i < c.count; ++i) f->records.add(key_of(i), f->raw[i]);
  std::vector<std::vector<float>> training;
  for (const auto& v : f->raw)
    if (std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); })) training.push_back(v);
  f->codebook = std::make_shared<const Codebook>(
      Codebook::train(training, EmbeddingModelId{}, c.dim, c.subquantizers, c.centroids, 1).value());
  f->sidecar.emplace(Sidecar::load(f->records, f->codebook).sidecar);
  for (size_t i = 0; i < c.count; ++i) {
    if (i % 31 == 13) f->records.forget(key_of(i));
    if (i % 37 == 20) {
      EmbeddingRead odd;
      odd.outcome = i % 2 ? EmbeddingRead::Outcome::Damaged : EmbeddingRead::Outcome::Read;
      odd.is_data = true;
      odd.has_embedding = true;
      odd.embedding = std::vector<uint8_t>(2 * c.dim + (i % 3 == 0 ? 1 : 0), 0x3c);
      f->records.put(key_of(i), odd);
    }
    if (i % 41 == 30) f->records.add(key_of(i), std::vector<float>(c.dim + 1u, 0.5f));
    if (i % 43 == 21) {
      EmbeddingRead no_section;
      no_section.outcome = EmbeddingRead::Outcome::Read;
      no_section.is_data = i % 2 == 0;
      f->records.put(key_of(i), no_section);
    }
  }
  return f;
}

TEST(SidecarOracle, SearchAndExactScoresMatchTheExhaustiveDefinition) {
  const Case cases[] = {
      {"one vector", 1, 8, 2, 1},
      {"a block less one", 15, 16, 4, 4},
      {"a block and one", 17, 16, 4, 4},
      {"two centroids, the largest code error", 90, 32, 8, 2},
      {"coarse codes over several blocks", 260, 32, 4, 8},
      {"odd width, one subquantizer", 130, 37, 1, 8},
      {"finer codes, many blocks", 700, 48, 12, 32},
      {"past the scan's first run of blocks", 4500, 16, 4, 16},
  };
  workers::WorkerPool serial(0, 1), pool(3, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = make_fixture(c);
    const Sidecar& sidecar = *f->sidecar;
    std::vector<std::vector<float>> queries = {f->raw[0], f->raw[c.count / 2], std::vector<float>(c.dim, 0.0f),
                                               clustered_vectors(1, c.dim, 1, 1.0f, 99).front()};
    if (c.count > 30) queries.push_back(f->raw[4]);  // one of a run of copies
    const size_t n = c.count;
    const std::vector<size_t> ks = {0, 1, 2, 3, 7, 15, 16, 17, n / 4, n - 1, n, n + 5,
                                    std::numeric_limits<size_t>::max()};
    std::vector<ObjectKey> asked;
    for (size_t i = 0; i < n + 3; ++i) asked.push_back(key_of((i * 7) % (n + 3)));
    for (size_t qi = 0; qi < queries.size(); ++qi) {
      for (size_t k : ks) {
        SCOPED_TRACE("query " + std::to_string(qi) + ", k " + std::to_string(k));
        const std::vector<KeyDistance> want = oracle_search_top(sidecar, f->records, queries[qi], k);
        for (workers::WorkerPool* p : {&serial, &pool}) {
          auto got = sidecar.search_top(f->records, queries[qi], k, *p);
          ASSERT_TRUE(got.ok());
          expect_same(want, *got);
        }
      }
      const std::vector<std::optional<float>> scores = sidecar.exact_scores_of(f->records, queries[qi], asked, &pool);
      ASSERT_EQ(scores.size(), asked.size());
      for (size_t i = 0; i < asked.size(); ++i) {
        const std::optional<float> want = oracle_exact_score(sidecar, f->records, queries[qi], asked[i]);
        ASSERT_EQ(want.has_value(), scores[i].has_value()) << "query " << qi << ", key " << i;
        if (want) EXPECT_EQ(std::bit_cast<uint32_t>(*want), std::bit_cast<uint32_t>(*scores[i])) << i;
      }
      // The exact top k of given keys keeps their order on ties.
      std::vector<KeyDistance> filtered_want;
      const std::vector<float> q = unit(queries[qi]);
      for (const ObjectKey& key : asked) {
        const auto v = read_back(f->records, key);
        if (!v || v->size() != q.size()) continue;
        const float d = reference_l2(q, *v);
        if (!std::isnan(d)) filtered_want.push_back(KeyDistance{key, d});
      }
      std::stable_sort(filtered_want.begin(), filtered_want.end(), [](const KeyDistance& a, const KeyDistance& b) {
        return order_of(a.distance) < order_of(b.distance);
      });
      if (filtered_want.size() > 20) filtered_want.resize(20);
      expect_same(filtered_want, sidecar.score_filtered(f->records, queries[qi], asked, 20));
    }
  }
}

}  // namespace
}  // namespace tq::vector::oracle_test
