// The pieces of one connector file as they go to embedding and commit, made
// from the chunker's items; and the normalisation of codebook training
// samples. Pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/record_sections.h"

namespace tq::engine {

// One piece of a file as the chunker gives it.
struct ChunkItem {
  std::string text;
  std::vector<std::string> heading_path;
  uint8_t block_type = 0;
};

// The chunk's tag list: "connector:<id>" first, then the file's tags and the
// source kind's extra tags (ingest's rule).
using ConnectorLine = std::function<std::vector<std::string>(
    std::string_view connector_id, const std::vector<std::string>& file_tags, const ChunkItem& item)>;

// One SourceChunk per item, in order; nothing dropped or merged.
std::vector<SourceChunk> build_source_chunks(const std::vector<ChunkItem>& items, std::string_view connector_id,
                                             const std::vector<std::string>& file_tags,
                                             const ConnectorLine& connector_line);

// A unit-length copy of every sample (samples of length at most 1e-12, or
// not a number, are copied unchanged), in order.
std::vector<std::vector<float>> normalize_training_samples(const std::vector<std::vector<float>>& samples);

}  // namespace tq::engine
