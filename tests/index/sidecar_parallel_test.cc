// The vector search cut into pieces for several threads gives the answer of
// one thread bit for bit: the same keys in the same order with the same
// distances, in exact and approximate mode, with ties (duplicate vectors),
// NaN vectors, slots out of key order after removals, and re-rank keys
// whose records are gone. Also the pool's passes that apply prepared pieces
// in order.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <memory>
#include <thread>
#include <vector>

#include "index_fixtures.h"
#include "vector/codebook.h"
#include "workers/worker_pool.h"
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

  workers::WorkerPool serial(0, 1);
  // Pieces of a few blocks, of one block, and more pieces than blocks.
  workers::WorkerPool few(3, 512), many(7, 16), more_than_blocks(7, 1);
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
      for (workers::WorkerPool* pool : {&few, &many, &more_than_blocks}) {
        auto got = sidecar.search_top(store->records, query, k, *pool);
        ASSERT_TRUE(got.ok());
        expect_bit_identical(*expected, *got);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ExactAndApproximate, ParallelSearch, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Approximate" : "Exact"; });

// A store large enough that the scan itself is cut into pieces, and a
// codebook of enough subquantizers that the query's distance table is built
// in ranges of rows on the pool too: still the serial answer bit for bit.
TEST(ParallelSearch, ApproximateScanAndTableInPiecesGiveTheSerialAnswerBitForBit) {
  constexpr size_t kLarge = 9000;
  FakeRecords records;
  const std::vector<std::vector<float>> vectors = clustered_vectors(kLarge, kDim, 40, 0.3f, 11);
  for (size_t i = 0; i < kLarge; ++i) records.add(key_of(i), vectors[i]);
  std::vector<std::vector<float>> training(vectors.begin(), vectors.begin() + 1500);
  auto codebook =
      std::make_shared<const Codebook>(Codebook::train(training, EmbeddingModelId{}, kDim, 32, 64, 1).value());
  Sidecar sidecar = Sidecar::load(records, codebook).sidecar;
  for (size_t i = 0; i < kLarge; i += 13) sidecar.remove(key_of(i));

  workers::WorkerPool serial(0, 1), pool(3, 1), wide(7, 1);
  ASSERT_GT(pool.pieces_for(sidecar.size(), 2048), 1u);
  ASSERT_GT(pool.pieces_for(codebook->num_subquantizers(), 8), 1u);
  for (size_t q = 0; q < 12; ++q) {
    const std::vector<float>& query = vectors[(q * 577 + 1) % kLarge];
    for (size_t k : {1, 50, 500}) {
      SCOPED_TRACE("query " + std::to_string(q) + ", k " + std::to_string(k));
      auto expected = sidecar.search_top(records, query, k, serial);
      ASSERT_TRUE(expected.ok());
      ASSERT_EQ(expected->size(), k);
      for (workers::WorkerPool* threads : {&pool, &wide}) {
        auto got = sidecar.search_top(records, query, k, *threads);
        ASSERT_TRUE(got.ok());
        expect_bit_identical(*expected, *got);
      }
    }
  }
}

TEST(WorkerPool, RunsEveryTaskOnceAndSharesItselfBetweenCallers) {
  workers::WorkerPool pool(3, 1);
  std::vector<std::atomic<int>> hits(1000);
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&] { pool.run(hits.size(), [&](size_t i) { hits[i].fetch_add(1); }); });
  for (auto& t : callers) t.join();
  for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].load(), 4) << i;
}

// Pieces prepared on any thread are applied one at a time in order, never
// before their own preparing ended, and never more than `ahead` prepared
// pieces wait; with one thread, or a window of one, it still finishes.
TEST(WorkerPool, RunInOrderAppliesEachPreparedPieceInOrder) {
  workers::WorkerPool serial(0, 1), several(5, 1);
  for (workers::WorkerPool* pool : {&serial, &several}) {
    for (size_t ahead : {size_t{1}, size_t{3}, size_t{64}}) {
      SCOPED_TRACE(::testing::Message() << pool->parallelism() << " threads, " << ahead << " ahead");
      constexpr size_t kPieces = 400;
      std::vector<std::atomic<int>> prepared(kPieces);
      std::vector<size_t> applied;
      std::atomic<size_t> waiting{0};
      std::atomic<size_t> most_waiting{0};
      pool->run_in_order(
          kPieces, ahead,
          [&](size_t i) {
            // Uneven work, so pieces finish out of order.
            volatile uint64_t spin = 0;
            for (size_t n = 0; n < (i * 7919) % 5000; ++n) spin = spin + n;
            prepared[i].fetch_add(1);
            const size_t now = waiting.fetch_add(1) + 1;
            size_t seen = most_waiting.load();
            while (now > seen && !most_waiting.compare_exchange_weak(seen, now)) {
            }
          },
          [&](size_t i) {
            EXPECT_EQ(prepared[i].load(), 1) << i;
            waiting.fetch_sub(1);
            applied.push_back(i);
          });
      ASSERT_EQ(applied.size(), kPieces);
      for (size_t i = 0; i < kPieces; ++i) EXPECT_EQ(applied[i], i);
      EXPECT_LE(most_waiting.load(), ahead);
    }
  }
}

}  // namespace
}  // namespace tq::vector
