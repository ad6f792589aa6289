// Gathering of training vectors from the store's records and the refit
// decision of a compaction pass: whether a (new) codebook is due, on which
// vectors it is trained and which version it gets. Reads records only
// through EmbeddingRecords; single-threaded.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/object_key.h"
#include "vector/codebook.h"
#include "vector/embedding_records.h"
#include "vector/vector_error.h"

namespace tq::vector {

// Every eligible vector of the store, normalised, in ascending key order:
// live entries whose record reads as Data with the 0x02 flag and an
// even-length kind-7 section. Anything else is skipped silently.
std::vector<std::pair<ObjectKey, std::vector<float>>> collect_training_vectors(const EmbeddingRecords& records);

struct TrainingSample {
  std::vector<std::vector<float>> vectors;  // normalised
  uint64_t population = 0;                  // how many vectors the sample stands for
};

// Every g-th live memory object in key order (g = max(floor(L / max(w, 1)), 1)
// for L such keys), read and filtered as the full gathering. The population
// is the number gathered when the stride is below 2, else the known vector
// count when given, else g times the number gathered.
TrainingSample sample_training_vectors(const EmbeddingRecords& records, uint64_t sample_size,
                                       std::optional<uint64_t> known_count);

struct RefitOptions {
  uint64_t min_first_fit_vectors = 2000;
  uint64_t growth_factor = 4;
  uint16_t subspaces = 0;  // num_subquantizers_for(the store's embedding width)
  uint16_t centroids = 256;
  // How many vectors a refit samples (codebook_fit_sample_from's rule): the
  // store puts its own setting here for every pass it runs.
  uint64_t fit_sample = 20000;
};

// The refit policy every compaction pass runs with, whoever starts it: a
// first codebook from 2000 vectors, a new one when the count has grown
// fourfold, 256 centroids, and the subspace count the width calls for.
RefitOptions refit_options_for(uint16_t width);

struct RefitOutcome {
  enum class Kind {
    NotDue,   // no options, or the known vector count does not call for one (nothing read)
    Stopped,  // the pass was asked to stop after gathering
    NoRefit,  // gathered, but too few vectors for a (new) codebook
    Fitted,   // `codebook` is the new codebook
  };
  Kind kind = Kind::NotDue;
  std::optional<Codebook> codebook;
  // Training vectors were gathered (the pass reports a refit attempt).
  bool gathered = false;
};

// The refit decision. `in_force` is the store's codebook (null without one);
// `vector_count` the sidecar's vector count when the caller has the store's
// in-memory state. A fit that fails for want of training data is no refit;
// any other fit failure is returned.
VectorResult<RefitOutcome> decide_codebook_refit(const std::optional<RefitOptions>& options, const Codebook* in_force,
                                                 std::optional<uint64_t> vector_count,
                                                 const EmbeddingRecords& records,
                                                 const EmbeddingModelId& embedding_model_id,
                                                 uint16_t embedding_width, const std::atomic<bool>* stop);

}  // namespace tq::vector
