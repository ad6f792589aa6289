// `ReasoningStore`: what the reasoning pass needs of the store and the
// embedder, as one interface the store side implements. The pass runs on
// its own thread while it holds the reasoning model; it takes the store only
// through `hold()` (the blocking form of the shared store lock), for one
// object load or one recall at a time, and lets go right after.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/object_key.h"
#include "ranking/memory_object.h"
#include "ranking/recall_candidate.h"
#include "reasoning/reasoning_object.h"
#include "base/engine_error.h"

namespace tq::reasoning {

// The store, held for as long as this object lives.
class ReasoningStoreHold {
 public:
  virtual ~ReasoningStoreHold() = default;
  // `Store::load_object`: the key's newest record as a memory object (a
  // forgotten memory loads with `deleted` set); none when there is none.
  virtual EngineResult<std::optional<ranking::MemoryObject>> load_object(const ObjectKey& key) = 0;
  // `Store::note_access`: records reads for hot and cold placement.
  virtual void note_access(const std::vector<ObjectKey>& keys) = 0;
  // `Store::recall_plain` with the recall's own k and filter (the store side
  // keeps them for the pass): the candidates of one widening phrasing.
  virtual EngineResult<std::vector<ranking::RecallCandidate>> recall_plain(const std::string& query,
                                                                          const std::vector<float>& embedding) = 0;
};

class ReasoningStore {
 public:
  virtual ~ReasoningStore() = default;
  // Takes the store from this plain thread (writer gate, then the lock).
  virtual std::unique_ptr<ReasoningStoreHold> hold() = 0;
  // The query embedding of a phrasing, checked before use; none on failure.
  virtual std::optional<std::vector<float>> embed_query(const std::string& text) = 0;
  // A memory's date as recall hits show it ("source", "stamp" or "indexed").
  virtual ObjectDate source_date_of(const std::vector<std::string>& tags, const std::string& text,
                                    uint64_t created_unix_ms) = 0;
};

}  // namespace tq::reasoning
