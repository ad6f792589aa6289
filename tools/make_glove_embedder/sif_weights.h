// Smooth inverse frequency weighting of word vectors, so that a mean of
// token rows is a sentence vector: every vector centred on its own mean (the
// model's layer norms then leave it as it is), scaled by a / (a + p(w)) with
// p(w) from the word's frequency rank by Zipf's law, and the first principal
// component of the weighted vectors projected out (it carries what all
// sentences share, not what tells them apart). Pure computation.
#pragma once

#include <cstddef>
#include <vector>

#include "glove_file.h"

namespace tq::make_glove_embedder {

inline constexpr double kSifA = 1e-3;
// Zipf's law over the 400,000 words GloVe 6B was trained with:
// p(rank) = 1 / ((rank + 1) * (ln 400000 + Euler's constant)).
inline constexpr double kZipfVocabulary = 400000.0;

double zipf_probability(size_t rank);
double sif_weight(size_t rank);

// The token rows of the given words (by frequency rank): ranks.size() * dims
// values, in the order of ranks.
std::vector<float> sif_token_rows(const GloveVectors& glove, const std::vector<size_t>& ranks);

}  // namespace tq::make_glove_embedder
