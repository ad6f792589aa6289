// The product-quantisation codebook: splits a unit embedding into
// num_subquantizers consecutive subvectors, gives each position its own
// centroids, codes a vector as one centroid index per subvector and builds a
// query's table of distances to every centroid. Owns training (deterministic,
// single-threaded k-means), coding, distance tables and the refit settings.
// A codebook never changes once built. Touches no files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "vector/vector_error.h"

namespace tq::vector {

using EmbeddingModelId = std::array<uint8_t, 16>;

inline constexpr size_t kMaxCentroidsPerSubquantizer = 256;
inline constexpr size_t kTrainingRounds = 8;

// What the record layer found in the newest codebook record (record type 4)
// of the store's segments: whether its body is a Data body, and the bytes of
// its first kind-8 section when it has one.
struct CodebookRecord {
  bool body_is_data = false;
  std::optional<std::vector<uint8_t>> payload;
};

class Codebook {
 public:
  // The codebook in force, from the newest codebook record (none when the
  // store has none). Corrupt when the body is not Data or has no kind-8
  // section; otherwise as decode_codebook_payload.
  static VectorResult<std::optional<Codebook>> from_record(const std::optional<CodebookRecord>& newest);

  // A codebook from stored parts, checked as a decoded payload is: at least
  // one subquantizer, embedding_dim a multiple of it, 1 to 256 centroids, and
  // exactly num_subquantizers * centroids * subvector_dim centroid values.
  static VectorResult<Codebook> from_parts(uint32_t version, const EmbeddingModelId& embedding_model_id,
                                           uint16_t embedding_dim, uint32_t trained_population,
                                           uint16_t num_subquantizers, uint16_t centroids_per_subquantizer,
                                           std::vector<float> centroids);

  // Trains on the given vectors (normalised first); trained_population is
  // their number. Fails with InsufficientTrainingData or Config.
  static VectorResult<Codebook> train(const std::vector<std::vector<float>>& training,
                                      const EmbeddingModelId& embedding_model_id, uint16_t embedding_dim,
                                      uint16_t num_subquantizers, uint16_t centroids_per_subquantizer,
                                      uint32_t version);
  // train, then trained_population = min(max(training size, population), u32 max).
  static VectorResult<Codebook> fit(const std::vector<std::vector<float>>& training, uint64_t population,
                                    const EmbeddingModelId& embedding_model_id, uint16_t embedding_dim,
                                    uint16_t num_subquantizers, uint16_t centroids_per_subquantizer,
                                    uint32_t version);

  // The code of a vector (normalised first): num_subquantizers bytes, each
  // the nearest centroid, lowest index on ties. Corrupt "vector length
  // doesn't match this codebook's embedding_dim" on another length.
  VectorResult<std::vector<uint8_t>> encode(std::span<const float> vector) const;
  // The same into out[0 .. num_subquantizers); `vector` must already be unit
  // normalised (the sidecar normalises once for both coding and storage).
  VectorStatus encode_normalised_into(std::span<const float> vector, uint8_t* out) const;

  // num_subquantizers * centroids squared distances of the normalised query:
  // entry i*K + j is subvector i against centroid j of subquantizer i.
  // Corrupt "query length doesn't match this codebook's embedding_dim".
  VectorResult<std::vector<float>> distance_table(std::span<const float> query) const;
  // The same for a query that is already normalised, into out (M*K values).
  VectorStatus distance_table_normalised_into(std::span<const float> query, float* out) const;
  // Rows [first_row, end_row) of that table, into the same places of out:
  // the rows are independent, so a table built in ranges on several
  // threads is the same bit for bit.
  VectorStatus distance_rows_normalised_into(std::span<const float> query, size_t first_row, size_t end_row,
                                             float* out) const;

  uint32_t version() const { return version_; }
  const EmbeddingModelId& embedding_model_id() const { return embedding_model_id_; }
  uint16_t embedding_dim() const { return embedding_dim_; }
  uint32_t trained_population() const { return trained_population_; }
  uint16_t num_subquantizers() const { return num_subquantizers_; }
  uint16_t centroids_per_subquantizer() const { return centroids_per_subquantizer_; }
  size_t subvector_dim() const { return num_subquantizers_ == 0 ? 0 : embedding_dim_ / num_subquantizers_; }
  // Subquantizer i, centroid j, component c at (i*K + j)*subvector_dim + c.
  const std::vector<float>& centroids() const { return centroids_; }

  bool operator==(const Codebook& other) const;

 private:
  Codebook() = default;
  void build_transposed();

  uint32_t version_ = 0;
  EmbeddingModelId embedding_model_id_{};
  uint16_t embedding_dim_ = 0;
  uint32_t trained_population_ = 0;
  uint16_t num_subquantizers_ = 0;
  uint16_t centroids_per_subquantizer_ = 0;
  std::vector<float> centroids_;
  // The centroids again, component-major per subquantizer (component c of
  // centroid j of subquantizer i at (i*d + c)*K + j), so that the distances
  // of one subvector to all centroids vectorise across centroids.
  std::vector<float> centroids_t_;
};

// The number of subquantizers for an embedding width: 1 for 0, 96 for a
// multiple of 96, else the largest divisor from 2 to min(width, 96), else 1.
uint16_t num_subquantizers_for(uint16_t width);

// How many vectors a refit samples for a value of
// TAVELQUORN_CODEBOOK_FIT_SAMPLE (none when the variable is unset or not
// valid text): 0 means every vector; 1 to 2000 give 2000; unset or unusable
// gives 20000.
uint64_t codebook_fit_sample_from(const std::optional<std::string>& value);

}  // namespace tq::vector
