// Gathering training vectors from the records and the refit decision that
// a compaction pass makes with them.
#include <gtest/gtest.h>

#include <atomic>

#include "index_fixtures.h"
#include "vector/normalise.h"
#include "vector/training_vectors.h"

namespace tq::vector {
namespace {

using index_test::FakeRecords;
using index_test::key_of;
using index_test::stored_form;
using index_test::uniform_vectors;

FakeRecords records_with(size_t n, size_t dim, uint32_t seed = 1) {
  FakeRecords records;
  auto data = uniform_vectors(n, dim, seed);
  for (size_t i = 0; i < n; ++i) records.add(key_of(i), data[i]);
  return records;
}

TEST(TrainingVectors, CollectTakesEveryEligibleVectorInKeyOrder) {
  FakeRecords records = records_with(6, 4);
  records.mark_deleted(key_of(2));
  EmbeddingRead not_eligible;
  not_eligible.outcome = EmbeddingRead::Outcome::Read;
  not_eligible.is_data = true;
  not_eligible.has_embedding = true;
  not_eligible.embedding = fp16_section_from_f32(std::vector<float>{1, 2, 3, 4});
  records.put(key_of(4), not_eligible);
  // Other record types count too when they carry an eligible embedding.
  EmbeddingRead other = not_eligible;
  other.vector_eligible = true;
  records.put(key_of(9), other, /*record_type=*/2);

  auto collected = collect_training_vectors(records);
  std::vector<ObjectKey> keys;
  for (const auto& [key, v] : collected) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<ObjectKey>{key_of(0), key_of(1), key_of(3), key_of(5), key_of(9)}));
  EXPECT_EQ(collected[0].second, stored_form(uniform_vectors(6, 4, 1)[0]));
}

TEST(TrainingVectors, SampleStrideAndPopulation) {
  struct Case {
    uint64_t sample_size;
    std::optional<uint64_t> known;
    size_t gathered;
    uint64_t population;
  };
  const Case cases[] = {
      {20, std::nullopt, 10, 10},   // stride 0 -> every key
      {10, std::nullopt, 10, 10},   // stride 1 -> every key
      {5, std::nullopt, 5, 10},     // stride 2: keys 0,2,4,6,8; population 2 * 5
      {3, std::nullopt, 4, 12},     // stride 3: keys 0,3,6,9; population 3 * 4
      {3, 57, 4, 57},               // a known count stands in when the stride is 2 or more
      {0, std::nullopt, 1, 10},     // a sample size of 0 counts as 1: stride 10 -> key 0
  };
  for (const Case& c : cases) {
    FakeRecords records = records_with(10, 4);
    records.add(key_of(50), {1, 1, 1, 1});
    records.mark_deleted(key_of(50));                          // not live: not counted
    records.put(key_of(60), records.read({1, 41}), 2, false);  // not a memory object: not counted
    TrainingSample s = sample_training_vectors(records, c.sample_size, c.known);
    EXPECT_EQ(s.vectors.size(), c.gathered) << c.sample_size;
    EXPECT_EQ(s.population, c.population) << c.sample_size;
  }
}

TEST(CodebookRefit, Decision) {
  const RefitOptions options{2000, 4, num_subquantizers_for(8), 256};
  const EmbeddingModelId model{};
  FakeRecords store = records_with(2000, 8, 4);

  auto not_due = decide_codebook_refit(std::nullopt, nullptr, 5000, store, model, 8, nullptr).value();
  EXPECT_EQ(not_due.kind, RefitOutcome::Kind::NotDue);

  store.reads = 0;
  auto too_few = decide_codebook_refit(options, nullptr, 1999, store, model, 8, nullptr).value();
  EXPECT_EQ(too_few.kind, RefitOutcome::Kind::NotDue);
  EXPECT_EQ(store.reads, 0u);

  auto first = decide_codebook_refit(options, nullptr, 2000, store, model, 8, nullptr).value();
  ASSERT_EQ(first.kind, RefitOutcome::Kind::Fitted);
  ASSERT_TRUE(first.codebook.has_value());
  EXPECT_EQ(first.codebook->version(), 1u);
  EXPECT_EQ(first.codebook->trained_population(), 2000u);
  EXPECT_EQ(first.codebook->num_subquantizers(), 8u);

  // A codebook trained on 500: due only above 2000 vectors; 2001 in the
  // sidecar is due, but the gathering finds only 2000.
  Codebook trained_on_500 = Codebook::fit(uniform_vectors(300, 8, 2), 500, model, 8, 8, 256, 3).value();
  EXPECT_EQ(decide_codebook_refit(options, &trained_on_500, 2000, store, model, 8, nullptr).value().kind,
            RefitOutcome::Kind::NotDue);
  auto gathered_too_few = decide_codebook_refit(options, &trained_on_500, 2001, store, model, 8, nullptr).value();
  EXPECT_EQ(gathered_too_few.kind, RefitOutcome::Kind::NoRefit);
  EXPECT_TRUE(gathered_too_few.gathered);

  Codebook trained_on_400 = Codebook::fit(uniform_vectors(300, 8, 2), 400, model, 8, 8, 256, 3).value();
  auto refit = decide_codebook_refit(options, &trained_on_400, std::nullopt, store, model, 8, nullptr).value();
  ASSERT_EQ(refit.kind, RefitOutcome::Kind::Fitted);
  EXPECT_EQ(refit.codebook->version(), 4u);

  std::atomic<bool> stop{true};
  EXPECT_EQ(decide_codebook_refit(options, nullptr, 2000, store, model, 8, &stop).value().kind,
            RefitOutcome::Kind::Stopped);

  // Vectors of another width than the store's: too little usable data,
  // which is no refit and no error. An impossible centroid count is an error.
  EXPECT_EQ(decide_codebook_refit(options, nullptr, 2000, store, model, 16, nullptr).value().kind,
            RefitOutcome::Kind::NoRefit);
  RefitOptions bad = options;
  bad.centroids = 300;
  auto failed = decide_codebook_refit(bad, nullptr, 2000, store, model, 8, nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, VectorError::Kind::Config);

  FakeRecords small = records_with(1500, 8, 5);
  EXPECT_EQ(decide_codebook_refit(options, nullptr, std::nullopt, small, model, 8, nullptr).value().kind,
            RefitOutcome::Kind::NoRefit);
}

TEST(CodebookRefit, PolicyOfEveryPass) {
  for (const auto& [width, subspaces] : {std::pair<uint16_t, uint16_t>{768, 96}, {100, 50}, {97, 1}}) {
    const RefitOptions refit = refit_options_for(width);
    EXPECT_EQ(refit.min_first_fit_vectors, 2000u) << width;
    EXPECT_EQ(refit.growth_factor, 4u) << width;
    EXPECT_EQ(refit.centroids, 256u) << width;
    EXPECT_EQ(refit.subspaces, subspaces) << width;
  }
}

}  // namespace
}  // namespace tq::vector
