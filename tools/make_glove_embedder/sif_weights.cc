#include "sif_weights.h"

#include <cmath>

namespace tq::make_glove_embedder {
namespace {

constexpr double kEulerGamma = 0.5772156649;
constexpr int kPowerIterations = 1000;

// The unit eigenvector of the largest eigenvalue of the symmetric d x d
// matrix m, by power iteration from a fixed start, so runs are repeatable.
std::vector<double> leading_eigenvector(const std::vector<double>& m, size_t d) {
  std::vector<double> v(d), next(d);
  for (size_t i = 0; i < d; ++i) v[i] = 1.0 + static_cast<double>(i);
  for (int round = 0; round < kPowerIterations; ++round) {
    double norm = 0.0;
    for (size_t i = 0; i < d; ++i) {
      double sum = 0.0;
      for (size_t j = 0; j < d; ++j) sum += m[i * d + j] * v[j];
      next[i] = sum;
      norm += sum * sum;
    }
    norm = std::sqrt(norm);
    if (norm == 0.0) break;
    for (size_t i = 0; i < d; ++i) v[i] = next[i] / norm;
  }
  return v;
}

}  // namespace

double zipf_probability(size_t rank) {
  return 1.0 / ((static_cast<double>(rank) + 1.0) * (std::log(kZipfVocabulary) + kEulerGamma));
}

double sif_weight(size_t rank) { return kSifA / (kSifA + zipf_probability(rank)); }

std::vector<float> sif_token_rows(const GloveVectors& glove, const std::vector<size_t>& ranks) {
  const size_t d = glove.dims;
  std::vector<double> rows(ranks.size() * d);
  for (size_t i = 0; i < ranks.size(); ++i) {
    const float* x = glove.vector(ranks[i]);
    double mean = 0.0;
    for (size_t c = 0; c < d; ++c) mean += x[c];
    mean /= static_cast<double>(d);
    const double w = sif_weight(ranks[i]);
    for (size_t c = 0; c < d; ++c) rows[i * d + c] = (x[c] - mean) * w;
  }
  // Centred rows lie in the space orthogonal to (1, ..., 1), and so does
  // their leading component: projecting it out keeps them centred.
  std::vector<double> gram(d * d, 0.0);
  for (size_t i = 0; i < ranks.size(); ++i) {
    const double* r = rows.data() + i * d;
    for (size_t a = 0; a < d; ++a)
      for (size_t b = 0; b < d; ++b) gram[a * d + b] += r[a] * r[b];
  }
  const std::vector<double> u = leading_eigenvector(gram, d);
  std::vector<float> out(rows.size());
  for (size_t i = 0; i < ranks.size(); ++i) {
    const double* r = rows.data() + i * d;
    double along = 0.0;
    for (size_t c = 0; c < d; ++c) along += r[c] * u[c];
    for (size_t c = 0; c < d; ++c) out[i * d + c] = static_cast<float>(r[c] - along * u[c]);
  }
  return out;
}

}  // namespace tq::make_glove_embedder
