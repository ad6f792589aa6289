// Unit normalisation and the squared Euclidean distance, with the summation
// order every stored vector, query and training vector is held to: squares
// accumulated in component order in single precision. Pure functions.
#pragma once

#include <span>
#include <vector>

#include "vector/vector_error.h"

namespace tq::vector {

// Norms at or below this are left alone: a zero or near-zero vector is
// stored and compared unscaled.
inline constexpr float kNormFloor = 1e-12f;

// Divides the values in place by their Euclidean norm when it exceeds 1e-12.
void normalise_in_place(std::span<float> values);
// A normalised copy.
std::vector<float> unit_normalised(std::span<const float> values);

// A normalised copy of every training vector, in input order.
std::vector<std::vector<float>> normalise_training_vectors(const std::vector<std::vector<float>>& vectors);

// Sum over components of (a[i] - b[i])^2 in component order. Vectors of two
// widths mean a caller mixed two embedding models: that is refused with
// Corrupt naming both widths (query first), never ends the process.
VectorResult<float> squared_l2(std::span<const float> a, std::span<const float> b);
// The same sum for inputs the caller knows to be of one width.
float squared_l2_unchecked(const float* a, const float* b, size_t n);

// The refusal text of squared_l2 for widths a (query) and b (stored).
std::string mismatched_width_message(size_t query_width, size_t stored_width);

}  // namespace tq::vector
