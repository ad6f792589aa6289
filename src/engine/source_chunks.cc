/*
 * Builds SourceChunks from chunker items, with tags supplied by the caller's callback, and
 * forwards training samples to the vector normaliser.
 */
#include "engine/source_chunks.h"

#include "vector/normalise.h"

namespace tq::engine {

std::vector<SourceChunk> build_source_chunks(const std::vector<ChunkItem>& items, std::string_view connector_id,
                                             const std::vector<std::string>& file_tags,
                                             const ConnectorLine& connector_line) {
  std::vector<SourceChunk> chunks;
  // Exactly one chunk is pushed per item, so the vector never regrows; with no items,
  // connector_line is not called.
  chunks.reserve(items.size());
  for (const ChunkItem& item : items)
    chunks.push_back(SourceChunk{item.text, connector_line(connector_id, file_tags, item), item.heading_path,
                                 item.block_type});
  return chunks;
}

std::vector<std::vector<float>> normalize_training_samples(const std::vector<std::vector<float>>& samples) {
  return vector::normalise_training_vectors(samples);
}

}  // namespace tq::engine
