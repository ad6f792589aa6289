/*
 * Trains product-quantisation codebooks by k-means and uses them to code vectors and to fill
 * distance tables. Both train and from_parts check the shape, fill centroids_ and finish with
 * build_transposed, which derives centroids_t_, the layout handed to the kernels when coding and
 * measuring. encode and distance_table normalise their input and pass it to the normalised_into
 * forms, which trust the caller to have done so. Bad shapes and lengths come back as errors before
 * any centroid is touched.
 */
#include "vector/codebook.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "vector/kernels.h"
#include "vector/normalise.h"
#include "base/settings.h"

namespace tq::vector {

VectorResult<Codebook> Codebook::from_parts(uint32_t version, const EmbeddingModelId& embedding_model_id,
                                            uint16_t embedding_dim, uint32_t trained_population,
                                            uint16_t num_subquantizers, uint16_t centroids_per_subquantizer,
                                            std::vector<float> centroids) {
  // Has to come first, because the next check takes a remainder by this value and integer division
  // by zero is undefined.
  if (num_subquantizers == 0) return make_err(VectorError::corrupt("codebook has num_subquantizers = 0"));
  if (embedding_dim % num_subquantizers != 0)
    return make_err(VectorError::corrupt("codebook's embedding_dim doesn't divide evenly by num_subquantizers"));
  if (centroids_per_subquantizer == 0)
    return make_err(VectorError::corrupt("codebook has centroids_per_subquantizer = 0"));
  if (centroids_per_subquantizer > kMaxCentroidsPerSubquantizer)
    return make_err(VectorError::corrupt("codebook's centroids_per_subquantizer exceeds 256"));
  // Since embedding_dim divides evenly, m * k * (dim / m) is just dim * k: a width of 8 with 256
  // centroids needs 2048 floats, however many subquantizers there are. build_transposed indexes by
  // this shape with no check of its own.
  if (centroids.size() != static_cast<size_t>(embedding_dim) * centroids_per_subquantizer)
    return make_err(VectorError::corrupt("codebook's centroid count doesn't match its shape"));
  Codebook cb;
  cb.version_ = version;
  cb.embedding_model_id_ = embedding_model_id;
  cb.embedding_dim_ = embedding_dim;
  cb.trained_population_ = trained_population;
  cb.num_subquantizers_ = num_subquantizers;
  cb.centroids_per_subquantizer_ = centroids_per_subquantizer;
  cb.centroids_ = std::move(centroids);
  // Runs last, since it reads the shape fields and centroids_ set above.
  cb.build_transposed();
  return cb;
}

// Rebuilds centroids_t_ from centroids_; the two hold the same values, so a change to one without
// this call would make codes disagree with the stored centroids. With m = 2, k = 3, d = 2,
// component 0 of centroid 2 of subquantizer 1 moves from index (1*3 + 2)*2 + 0 = 10 to (1*2 + 0)*3
// + 2 = 8.
void Codebook::build_transposed() {
  const size_t m = num_subquantizers_, k = centroids_per_subquantizer_, d = subvector_dim();
  centroids_t_.assign(m * k * d, 0.0f);
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j < k; ++j)
      for (size_t c = 0; c < d; ++c) centroids_t_[(i * d + c) * k + j] = centroids_[(i * k + j) * d + c];
}

// Floats are compared by bit pattern, so a NaN equals the same NaN while 0.0 and -0.0 differ. The
// sizes are compared before std::equal, which reads the other vector as far as this one reaches.
// centroids_t_ is left out because it follows from the rest.
bool Codebook::operator==(const Codebook& o) const {
  return version_ == o.version_ && embedding_model_id_ == o.embedding_model_id_ &&
         embedding_dim_ == o.embedding_dim_ && trained_population_ == o.trained_population_ &&
         num_subquantizers_ == o.num_subquantizers_ && centroids_per_subquantizer_ == o.centroids_per_subquantizer_ &&
         centroids_.size() == o.centroids_.size() &&
         std::equal(centroids_.begin(), centroids_.end(), o.centroids_.begin(),
                    [](float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); });
}

// Runs a separate k-means for each subquantizer over its own slice of the normalised vectors.
// Nothing is random: starting centroids are picked by position, so the order of the training
// vectors is part of the input and can change the result.
VectorResult<Codebook> Codebook::train(const std::vector<std::vector<float>>& training,
                                       const EmbeddingModelId& embedding_model_id, uint16_t embedding_dim,
                                       uint16_t num_subquantizers, uint16_t centroids_per_subquantizer,
                                       uint32_t version) {
  if (embedding_dim == 0 || num_subquantizers == 0)
    return make_err(VectorError::insufficient("embedding_dim and num_subquantizers must be non-zero"));
  if (embedding_dim % num_subquantizers != 0)
    return make_err(VectorError::insufficient("embedding_dim must divide evenly by num_subquantizers"));
  if (centroids_per_subquantizer > kMaxCentroidsPerSubquantizer)
    return make_err(VectorError::config("centroids_per_subquantizer (" + std::to_string(centroids_per_subquantizer) +
                                        ") exceeds 256; not representable by a u8 PQ code"));
  // A codebook without centroids could code nothing: every distance table
  // would be empty while every code still names centroid 0.
  if (centroids_per_subquantizer == 0)
    return make_err(VectorError::config("centroids_per_subquantizer must be at least 1"));
  // With n >= k the starting picks below come from k different positions.
  if (training.size() < centroids_per_subquantizer)
    return make_err(VectorError::insufficient("fewer training vectors than centroids requested"));
  for (const auto& v : training) {
    if (v.size() != embedding_dim)
      return make_err(VectorError::insufficient("a training vector's length doesn't match embedding_dim"));
  }

  const std::vector<std::vector<float>> normalised = normalise_training_vectors(training);
  const size_t n = normalised.size();
  const size_t m = num_subquantizers, k = centroids_per_subquantizer, d = embedding_dim / num_subquantizers;

  Codebook cb;
  cb.version_ = version;
  cb.embedding_model_id_ = embedding_model_id;
  cb.embedding_dim_ = embedding_dim;
  // Held at the u32 maximum instead of wrapping round to a small number.
  cb.trained_population_ = static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
  cb.num_subquantizers_ = num_subquantizers;
  cb.centroids_per_subquantizer_ = centroids_per_subquantizer;
  cb.centroids_.assign(m * k * d, 0.0f);

  std::vector<float> sub(n * d);         // subvector i of every training vector, in training order
  std::vector<float> cent(k * d);        // the k centroids of subquantizer i, centroid-major
  std::vector<float> cent_t(d * k);      // the same, component-major
  std::vector<uint32_t> assigned(n);
  std::vector<float> sums(k * d);
  std::vector<uint64_t> counts(k);

  for (size_t i = 0; i < m; ++i) {
    for (size_t v = 0; v < n; ++v)
      std::copy_n(normalised[v].data() + i * d, d, sub.data() + v * d);
    for (size_t j = 0; j < k; ++j) {
      // Spreads the starting centroids evenly over the training order: n = 10 and k = 4 pick
      // vectors 0, 2, 5 and 7. The 128-bit product keeps j * n from overflowing before the
      // division.
      size_t source = static_cast<size_t>(static_cast<unsigned __int128>(j) * n / k);
      std::copy_n(sub.data() + source * d, d, cent.data() + j * d);
    }
    // The number of rounds is fixed, with no test for convergence. Each round assigns against the
    // centroids of the round before and then moves them, so the final centroids are the means of
    // the last assignment.
    for (size_t round = 0; round < kTrainingRounds; ++round) {
      // Redone each round because the kernel reads the component-major copy, and the update at the
      // end of the round changes only cent.
      for (size_t j = 0; j < k; ++j)
        for (size_t c = 0; c < d; ++c) cent_t[c * k + j] = cent[j * d + c];
      for (size_t v = 0; v < n; ++v)
        assigned[v] = static_cast<uint32_t>(kernels::nearest_centroid(sub.data() + v * d, cent_t.data(), d, k));
      std::fill(sums.begin(), sums.end(), 0.0f);
      std::fill(counts.begin(), counts.end(), 0);
      // Sums run in training order. Float addition depends on order, so splitting or reordering
      // this loop could change the low bits of the centroids.
      for (size_t v = 0; v < n; ++v) {
        const size_t j = assigned[v];
        const float* x = sub.data() + v * d;
        float* s = sums.data() + j * d;
        for (size_t c = 0; c < d; ++c) s[c] += x[c];
        ++counts[j];
      }
      for (size_t j = 0; j < k; ++j) {
        // A centroid that no vector chose keeps its place; dividing by its zero count would turn
        // it into NaN.
        if (counts[j] == 0) continue;
        const float count = static_cast<float>(counts[j]);
        for (size_t c = 0; c < d; ++c) cent[j * d + c] = sums[j * d + c] / count;
      }
    }
    std::copy(cent.begin(), cent.end(), cb.centroids_.begin() + i * k * d);
  }
  cb.build_transposed();
  return cb;
}

VectorResult<Codebook> Codebook::fit(const std::vector<std::vector<float>>& training, uint64_t population,
                                     const EmbeddingModelId& embedding_model_id, uint16_t embedding_dim,
                                     uint16_t num_subquantizers, uint16_t centroids_per_subquantizer,
                                     uint32_t version) {
  TQ_ASSIGN_OR_RETURN(Codebook cb, train(training, embedding_model_id, embedding_dim, num_subquantizers,
                                         centroids_per_subquantizer, version));
  // The population can raise the recorded number but not lower it below the sample: 2000 vectors
  // with a population of 50000 record 50000, and with a population of 0 record 2000.
  uint64_t trained = std::max<uint64_t>(training.size(), population);
  cb.trained_population_ = static_cast<uint32_t>(std::min<uint64_t>(trained, std::numeric_limits<uint32_t>::max()));
  return cb;
}

VectorStatus Codebook::encode_normalised_into(std::span<const float> vector, uint8_t* out) const {
  if (vector.size() != embedding_dim_)
    return make_err(VectorError::corrupt("vector length doesn't match this codebook's embedding_dim"));
  const size_t m = num_subquantizers_, k = centroids_per_subquantizer_, d = subvector_dim();
  // Block i of centroids_t_ starts at i * d * k. The cast to a byte loses nothing, since at most
  // 256 centroids give indexes up to 255.
  for (size_t i = 0; i < m; ++i)
    out[i] = static_cast<uint8_t>(kernels::nearest_centroid(vector.data() + i * d, centroids_t_.data() + i * d * k, d, k));
  return {};
}

VectorResult<std::vector<uint8_t>> Codebook::encode(std::span<const float> vector) const {
  // Checked here as well as in the callee, so that a wrong length fails before the vector is
  // normalised.
  if (vector.size() != embedding_dim_)
    return make_err(VectorError::corrupt("vector length doesn't match this codebook's embedding_dim"));
  std::vector<float> unit = unit_normalised(vector);
  std::vector<uint8_t> code(num_subquantizers_);
  TQ_TRY(encode_normalised_into(unit, code.data()));
  return code;
}

VectorStatus Codebook::distance_table_normalised_into(std::span<const float> query, float* out) const {
  return distance_rows_normalised_into(query, 0, num_subquantizers_, out);
}

VectorStatus Codebook::distance_rows_normalised_into(std::span<const float> query, size_t first_row, size_t end_row,
                                                     float* out) const {
  if (query.size() != embedding_dim_)
    return make_err(VectorError::corrupt("query length doesn't match this codebook's embedding_dim"));
  const size_t k = centroids_per_subquantizer_, d = subvector_dim();
  // out is the start of the whole table, not of the range: with k = 256, rows 4 to 8 fill
  // out[1024] to out[2047]. An end_row past the last subquantizer is cut back, and an empty range
  // writes nothing and succeeds.
  for (size_t i = first_row; i < std::min<size_t>(end_row, num_subquantizers_); ++i)
    kernels::centroid_distances(query.data() + i * d, centroids_t_.data() + i * d * k, d, k, out + i * k);
  return {};
}

VectorResult<std::vector<float>> Codebook::distance_table(std::span<const float> query) const {
  if (query.size() != embedding_dim_)
    return make_err(VectorError::corrupt("query length doesn't match this codebook's embedding_dim"));
  std::vector<float> unit = unit_normalised(query);
  std::vector<float> table(static_cast<size_t>(num_subquantizers_) * centroids_per_subquantizer_);
  TQ_TRY(distance_table_normalised_into(unit, table.data()));
  return table;
}

uint16_t num_subquantizers_for(uint16_t width) {
  // Must precede the next test, as 0 is also a multiple of 96.
  if (width == 0) return 1;
  if (width % 96 == 0) return 96;
  // Counting down makes the first divisor found the largest: 1024 gives 64 and 100 gives 50, while
  // the prime 97 finds none and falls through to 1.
  for (uint16_t n = std::min<uint16_t>(width, 96); n >= 2; --n) {
    if (width % n == 0) return n;
  }
  return 1;
}

uint64_t codebook_fit_sample_from(const std::optional<std::string>& value) {
  constexpr uint64_t kDefault = 20000, kMinimum = 2000;
  std::optional<uint64_t> number = base::parse_count(value);
  if (!number) return kDefault;
  // Returned before the minimum is applied, which would otherwise turn "every vector" into 2000.
  if (*number == 0) return 0;
  return std::max(*number, kMinimum);
}

}  // namespace tq::vector
