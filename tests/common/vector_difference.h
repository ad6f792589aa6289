// How far apart two embeddings are, for tests that compare a model's vectors
// across the ways of computing them. Owns nothing.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace tq::testing {

// The largest difference between two vectors' components, relative to the
// largest component (1 for vectors of different widths). The model computes
// in half precision, and where a text stands in a batch changes the rounding
// of its sums: up to about 4e-4 on the tiny model, below the half-precision
// step the store keeps vectors in.
inline double relative_difference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return 1.0;
  double largest = 0;
  double norm = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    largest = std::max(largest, static_cast<double>(std::abs(a[i] - b[i])));
    norm = std::max(norm, std::max(static_cast<double>(std::abs(a[i])), static_cast<double>(std::abs(b[i]))));
  }
  return norm == 0 ? largest : largest / norm;
}

}  // namespace tq::testing
