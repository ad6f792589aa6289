// The twenty features of the learned ranker for every rank group of a pass
// (in the order of records::LTR_FEATURE_NAMES) and their helpers: positions
// in a sorted list, the text blocks of a transcript, and the positions a
// mask leaves free. Pure; the model itself is loaded and applied by
// records/ranker_file.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ranking/rank_groups.h"
#include "records/ranker_file.h"

namespace tq::ranking {

// One row per group, in group order. `scores` and `positions` are each
// group's reranker score and its place in the reranker order.
std::vector<records::FeatureRow> ranker_features(std::string_view query, const RankPage& page,
                                                 const std::vector<float>& scores,
                                                 const std::vector<size_t>& positions);

// For every entry, its place (from 0) in the list sorted highest first, or
// lowest first when `ascending`; floats by their total order, equal values
// in index order.
std::vector<float> rank_positions(const std::vector<float>& values, bool ascending);

// The blocks of a text, each at most 300 characters: a first short line
// (header) dropped, a new block at every speaker label ("Name: ..."),
// sentences packed together, over-long sentences cut at spaces.
std::vector<std::string> text_blocks(std::string_view text);

// The positions from `start` (inclusive) to `end` (exclusive) whose flag is
// clear, ascending. Every position must lie inside the mask.
std::vector<size_t> unmasked_positions(const std::vector<bool>& mask, size_t start, size_t end);

}  // namespace tq::ranking
