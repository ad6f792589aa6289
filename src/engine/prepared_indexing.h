// Indexing work done ahead for memories about to be committed: a text's
// words for the full-text index and an fp16 embedding decoded and
// normalised for the vector index, each computed from exactly the text and
// the bytes a record will carry. Made on any threads, before the store is
// held (a pull prepares an entry's creates on the store's pool); the one
// write path (store_commit.cc) takes an entry only for the key it was made
// for and only when the committed record carries the same text, tokenised
// alike, or the same embedding bytes, and otherwise does the work itself,
// so the indexes end the same either way. Owns only what it prepared.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/object_key.h"
#include "fts/fts_index.h"

namespace tq::engine {

// What one memory's indexing needs: its text, and its embedding's fp16
// bytes when it has one.
struct MemoryToIndex {
  ObjectKey key;
  std::string text;
  std::optional<std::vector<uint8_t>> embedding;
};

class PreparedIndexing {
 public:
  // Runs task(i) for every i in [0, n), on any threads, and returns when
  // all have run.
  using PieceRunner = std::function<void(size_t n, const std::function<void(size_t)>& task)>;

  PreparedIndexing() = default;

  // Tokenises each text as an index with this normalisation does and
  // decodes and normalises each embedding, the memories spread over the
  // runner's threads. An embedding that does not decode is left to the
  // commit, which says why; a key given twice keeps its last memory.
  static PreparedIndexing prepare(std::vector<MemoryToIndex> memories, bool fts_normalize, const PieceRunner& run);

  // The words of the key's text, when they were prepared from this very
  // text for an index of this normalisation.
  const fts::FtsIndex::Batch* words_for(const ObjectKey& key, std::string_view text, bool fts_normalize) const;
  // The key's unit vector, when it was prepared from these very bytes.
  const std::vector<float>* unit_vector_for(const ObjectKey& key, std::span<const uint8_t> embedding) const;

  size_t size() const { return prepared_.size(); }

 private:
  struct Prepared {
    std::string text;
    fts::FtsIndex::Batch words;
    std::vector<uint8_t> embedding;
    std::optional<std::vector<float>> unit_vector;
  };

  std::unordered_map<ObjectKey, Prepared, ObjectKeyHash> prepared_;
};

}  // namespace tq::engine
