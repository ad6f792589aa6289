/*
 * Scales vectors to unit length in single precision and sums squared component differences; the
 * copying helpers go through the in-place one, so a vector is scaled the same way whichever of
 * them a caller uses.
 */
#include "vector/normalise.h"

#include <cmath>
#include <string>

namespace tq::vector {

void normalise_in_place(std::span<float> values) {
  float sum = 0.0f;
  for (float v : values) sum += v * v;
  float norm = std::sqrt(sum);
  // A NaN norm fails this test too and leaves the values as they are. For (3, 4) the sum is 25,
  // the norm 5 and the result (0.6, 0.8).
  if (norm > kNormFloor) {
    for (float& v : values) v /= norm;
  }
}

std::vector<float> unit_normalised(std::span<const float> values) {
  std::vector<float> copy(values.begin(), values.end());
  normalise_in_place(copy);
  return copy;
}

std::vector<std::vector<float>> normalise_training_vectors(const std::vector<std::vector<float>>& vectors) {
  std::vector<std::vector<float>> out;
  out.reserve(vectors.size());
  for (const auto& v : vectors) out.push_back(unit_normalised(v));
  return out;
}

float squared_l2_unchecked(const float* a, const float* b, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

std::string mismatched_width_message(size_t query_width, size_t stored_width) {
  return "squared_l2 called with mismatched embedding dimensions (" + std::to_string(query_width) + " vs " +
         std::to_string(stored_width) + "); a caller compared vectors from two different embedding identities";
}

VectorResult<float> squared_l2(std::span<const float> a, std::span<const float> b) {
  // Checked first because the loop reads a.size() values through both pointers and would run past
  // a shorter b.
  if (a.size() != b.size()) return make_err(VectorError::corrupt(mismatched_width_message(a.size(), b.size())));
  return squared_l2_unchecked(a.data(), b.data(), a.size());
}

}  // namespace tq::vector
