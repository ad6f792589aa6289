/*
 * Turns stored half-precision embeddings into unit-length training vectors and decides with them
 * whether a compaction pass fits a codebook. The decision first tests a known vector count, then
 * gathers either a strided sample or everything, tests again on the population that gathering
 * found, and only then fits. Both gatherings sort the index by key first, so the same records give
 * the same vectors in the same order.
 */
#include "vector/training_vectors.h"

#include <algorithm>
#include <limits>

#include "vector/fp16_section.h"
#include "vector/normalise.h"

namespace tq::vector {
namespace {

// The normalised embedding of an eligible record, or none.
std::optional<std::vector<float>> eligible_vector(const EmbeddingRecords& records, const RecordLocation& location) {
  EmbeddingRead read = records.read(location);
  // Two bytes make one component, so an odd length cannot be decoded; a record that did not read
  // is passed over like an ineligible one.
  if (read.outcome != EmbeddingRead::Outcome::Read || !read.is_data || !read.vector_eligible ||
      !read.has_embedding || read.embedding.size() % 2 != 0)
    return std::nullopt;
  std::vector<float> v(read.embedding.size() / 2);
  fp16_section_decode_into(read.embedding, v.data());
  normalise_in_place(v);
  return v;
}

void sort_by_key(std::vector<IndexedKey>& entries) {
  std::sort(entries.begin(), entries.end(), [](const IndexedKey& a, const IndexedKey& b) { return a.key < b.key; });
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  // Dividing first detects the overflow before it can wrap; the zero test guards that division.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

}  // namespace

std::vector<std::pair<ObjectKey, std::vector<float>>> collect_training_vectors(const EmbeddingRecords& records) {
  std::vector<IndexedKey> entries = records.index_entries();
  sort_by_key(entries);
  std::vector<std::pair<ObjectKey, std::vector<float>>> out;
  for (const IndexedKey& entry : entries) {
    if (entry.deleted) continue;
    if (auto v = eligible_vector(records, entry.location)) out.emplace_back(entry.key, std::move(*v));
  }
  return out;
}

TrainingSample sample_training_vectors(const EmbeddingRecords& records, uint64_t sample_size,
                                       std::optional<uint64_t> known_count) {
  std::vector<IndexedKey> entries = records.index_entries();
  // Filtered before the stride is worked out, so that deleted entries and other record types take
  // no sample places.
  std::erase_if(entries, [](const IndexedKey& e) { return e.record_type != 1 || e.deleted; });
  sort_by_key(entries);
  const uint64_t live = entries.size();
  // 50000 live entries and a sample size of 20000 give stride 2 and 25000 reads, so a sample can
  // exceed the size asked for; 39999 entries give stride 1 and all are read.
  const uint64_t stride = live / std::max<uint64_t>(sample_size, 1);
  const uint64_t step = std::max<uint64_t>(stride, 1);
  TrainingSample sample;
  for (uint64_t i = 0; i < live; i += step) {
    if (auto v = eligible_vector(records, entries[i].location)) sample.vectors.push_back(std::move(*v));
  }
  const uint64_t gathered = sample.vectors.size();
  // Below stride 2 no entry was passed over, so the number gathered is exact and outranks the
  // known count.
  if (stride < 2) {
    sample.population = gathered;
  } else if (known_count) {
    sample.population = *known_count;
  } else {
    sample.population = saturating_mul(step, gathered);
  }
  return sample;
}

VectorResult<RefitOutcome> decide_codebook_refit(const std::optional<RefitOptions>& options, const Codebook* in_force,
                                                 std::optional<uint64_t> vector_count,
                                                 const EmbeddingRecords& records,
                                                 const EmbeddingModelId& embedding_model_id,
                                                 uint16_t embedding_width, const std::atomic<bool>* stop) {
  RefitOutcome outcome;
  if (!options) return outcome;
  auto due = [&](uint64_t count) {
    if (in_force == nullptr) return count >= options->min_first_fit_vectors;
    // Strictly more: a codebook trained for 2000 vectors with growth factor 4 is kept at 8000 and
    // due at 8001.
    return count > saturating_mul(in_force->trained_population(), options->growth_factor);
  };
  if (vector_count && !due(*vector_count)) return outcome;

  const uint64_t w = options->fit_sample;
  std::vector<std::vector<float>> vectors;
  uint64_t population = 0;
  bool sample = false;
  if (w > 0) {
    if (vector_count) {
      sample = true;
    } else {
      // Counts index entries without reading a record; some may prove ineligible later.
      uint64_t live_objects = 0;
      for (const IndexedKey& e : records.index_entries()) live_objects += (e.record_type == 1 && !e.deleted);
      sample = live_objects > w;
    }
  }
  if (sample) {
    TrainingSample s = sample_training_vectors(records, w, vector_count);
    vectors = std::move(s.vectors);
    population = s.population;
  } else {
    auto all = collect_training_vectors(records);
    vectors.reserve(all.size());
    for (auto& [key, v] : all) vectors.push_back(std::move(v));
    population = vectors.size();
  }
  outcome.gathered = true;

  if (stop != nullptr && stop->load()) {
    outcome.kind = RefitOutcome::Kind::Stopped;
    return outcome;
  }
  // The gathered population can fall short of the known count: 2100 known but 1900 readable, all
  // read, stays below a first-fit minimum of 2000.
  if (!due(population)) {
    outcome.kind = RefitOutcome::Kind::NoRefit;
    return outcome;
  }
  const uint32_t version = in_force == nullptr ? 1 : in_force->version() + 1;
  auto fitted = Codebook::fit(vectors, population, embedding_model_id, embedding_width, options->subspaces,
                              options->centroids, version);
  if (!fitted.ok()) {
    // Too little data is an ordinary outcome here, so the pass goes on without a new codebook.
    if (fitted.error().kind == VectorError::Kind::InsufficientTrainingData) {
      outcome.kind = RefitOutcome::Kind::NoRefit;
      return outcome;
    }
    return make_err(std::move(fitted).error());
  }
  outcome.kind = RefitOutcome::Kind::Fitted;
  outcome.codebook = std::move(fitted).value();
  return outcome;
}

RefitOptions refit_options_for(uint16_t width) {
  RefitOptions refit;
  refit.subspaces = num_subquantizers_for(width);
  return refit;
}

}  // namespace tq::vector
