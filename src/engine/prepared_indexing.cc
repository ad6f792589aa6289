/*
 * Prepares index entries in two phases: the runner's tasks fill one slot per memory, then the
 * calling thread gathers the slots into a map by key. The lookups hand an entry back only when the
 * caller's text or bytes equal those it was made from, and null otherwise. The pointers they
 * return lead into the map, so they must not outlive it.
 */
#include "engine/prepared_indexing.h"

#include <algorithm>
#include <utility>

#include "vector/fp16_section.h"
#include "vector/normalise.h"

namespace tq::engine {

PreparedIndexing PreparedIndexing::prepare(std::vector<MemoryToIndex> memories, bool fts_normalize,
                                           const PieceRunner& run) {
  // Sized before the run, so each task writes its own element and the tasks need no lock.
  std::vector<std::optional<Prepared>> made(memories.size());
  run(memories.size(), [&](size_t i) {
    MemoryToIndex& memory = memories[i];
    Prepared prepared{std::move(memory.text), fts::FtsIndex::batch_for(fts_normalize), {}, std::nullopt};
    prepared.words.add(memory.key, prepared.text);
    if (memory.embedding) {
      prepared.embedding = std::move(*memory.embedding);
      // The commit decodes and normalises the same way (Sidecar::insert).
      if (auto decoded = vector::fp16_section_to_f32(prepared.embedding); decoded.ok())
        prepared.unit_vector = vector::unit_normalised(*decoded);
    }
    made[i] = std::move(prepared);
  });
  PreparedIndexing out;
  out.prepared_.reserve(memories.size());
  // The tasks moved out only text and embedding, so the keys are still intact here. Going in input
  // order lets the last memory of a repeated key win.
  for (size_t i = 0; i < memories.size(); ++i) out.prepared_.insert_or_assign(memories[i].key, std::move(*made[i]));
  return out;
}

const fts::FtsIndex::Batch* PreparedIndexing::words_for(const ObjectKey& key, std::string_view text,
                                                        bool fts_normalize) const {
  const auto it = prepared_.find(key);
  if (it == prepared_.end() || it->second.text != text || it->second.words.normalize() != fts_normalize) return nullptr;
  return &it->second.words;
}

const std::vector<float>* PreparedIndexing::unit_vector_for(const ObjectKey& key,
                                                            std::span<const uint8_t> embedding) const {
  const auto it = prepared_.find(key);
  if (it == prepared_.end() || !it->second.unit_vector ||
      !std::equal(embedding.begin(), embedding.end(), it->second.embedding.begin(), it->second.embedding.end()))
    return nullptr;
  return &*it->second.unit_vector;
}

}  // namespace tq::engine
