// The vector search cut into pieces for several threads gives the answer of
// one thread bit for bit: the same keys in the same order with the same
// distances, in exact and approximate mode, with ties (duplicate vectors),
// NaN vectors, slots out of key order after removals, and re-rank keys
// whose records are gone.
#include <gtest/gtest.h>

#include <bit>
#include <memory>

#include "index_fixtures.h"
#include "vector/codebook.h"
#include "vector/scan_pool.h"
#include "vector/sidecar.h"

namespace tq::vector {
namespace {

using index_test::clustered_vectors;
using index_test::FakeRecords;
using index_test::key_of;

constexpr size_t kDim = 32;
constexpr size_t kCount = 3000;

struct Store {
  FakeRecords records;
  std::vector<std::vector<float>> vectors;
};

// Clustered vectors with every tenth one a copy of its neighbour (equal
// distances, so ties fall to key order) and a few holding NaN.
std::unique_ptr<Store> make_store() {
  auto s = std::make_unique<Store>();
  s->vectors = clustered_vectors(kCount, kDim, 30, 0.3f, 5);
  for (size_t i = 10; i < kCount; i += 10) s->vectors[i] = s->vectors[i - 1];
  for (size_t i = 7; i < kCount; i += 500) s->vectors[i][3] = std::nanf("");
  for (size_t i = 0; i < kCount; ++i) s->records.add(key_of(i), s->vectors[i]);
  return s;
}

// Loads the sidecar, then removes every 13th key (the last slots move into
// the holes, so slot order is no longer key order) and forgets every 17th
// key's record, which the exact re-rank must then drop.
Sidecar make_sidecar(Store& s, std::shared_ptr<const Codebook> codebook) {
  Sidecar sidecar = Sidecar::load(s.records, std::move(codebook)).sidecar;
  for (size_t i = 0; i < kCount; i += 13) sidecar.remove(key_of(i));
  for (size_t i = 5; i < kCount; i += 17) s.records.forget(key_of(i));
  return sidecar;
}

void expect_bit_identical(const std::vector<KeyDistance>& serial, const std::vector<KeyDistance>& parallel) {
  ASSERT_EQ(serial.size(), parallel.size());
  for (size_t i = 0; i < serial.size(); ++i) {
    EXPECT_EQ(serial[i].key, parallel[i].key) << "rank " << i;
    EXPECT_EQ(std::bit_cast<uint32_t>(serial[i].distance), std::bit_cast<uint32_t>(parallel[i].distance))
        << "rank " << i;
  }
}

class ParallelSearch : public ::testing::TestWithParam<bool> {};

TEST_P(ParallelSearch, GivesTheSerialAnswerBitForBit) {
  const bool approximate = GetParam();
  auto store = make_store();
  std::shared_ptr<const Codebook> codebook;
  if (approximate) {
    std::vector<std::vector<float>> training(store->vectors.begin(), store->vectors.begin() + 1000);
    for (auto& v : training)
      for (float& x : v)
        if (std::isnan(x)) x = 0.0f;
    codebook = std::make_shared<const Codebook>(
        Codebook::train(training, EmbeddingModelId{}, kDim, 8, 64, 1).value());
  }
  const Sidecar sidecar = make_sidecar(*store, codebook);

  ScanPool serial(0, 1);
  // Pieces of a few blocks, of one block, and more pieces than blocks.
  ScanPool few(3, 512), many(7, 16), more_than_blocks(7, 1);
  ASSERT_EQ(serial.pieces_for(sidecar.size()), 1u);
  ASSERT_GT(few.pieces_for(sidecar.size()), 1u);

  for (size_t q = 0; q < 20; ++q) {
    const std::vector<float>& query = store->vectors[(q * 149 + 3) % kCount];
    for (size_t k : {1, 10, 50, 5000}) {
      SCOPED_TRACE("query " + std::to_string(q) + ", k " + std::to_string(k));
      auto expected = sidecar.search_top(store->records, query, k, serial);
      ASSERT_TRUE(expected.ok());
      if (k == 10) {
        ASSERT_GE(expected->size(), 5u);
      }
      for (ScanPool* pool : {&few, &many, &more_than_blocks}) {
        auto got = sidecar.search_top(store->records, query, k, *pool);
        ASSERT_TRUE(got.ok());
        expect_bit_identical(*expected, *got);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ExactAndApproximate, ParallelSearch, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Approximate" : "Exact"; });

TEST(ScanPool, RunsEveryTaskOnceAndSharesItselfBetweenCallers) {
  ScanPool pool(3, 1);
  std::vector<std::atomic<int>> hits(1000);
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&] { pool.run(hits.size(), [&](size_t i) { hits[i].fetch_add(1); }); });
  for (auto& t : callers) t.join();
  for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].load(), 4) << i;
}

}  // namespace
}  // namespace tq::vector
