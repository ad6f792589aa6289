// The part of a compaction pass that runs without the store lock: on a
// snapshot taken under the lock, choose the inputs, fit a codebook when one
// is due and decide the purge of every forgotten memory in the inputs.
// Planning (compaction.h) reuses what is still valid: the fit when the
// codebook in force has not changed, each decision while its key's entry is
// unchanged. Reads segment files; writes nothing but the classification
// cache the snapshot shares with the live key index.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "store/compaction.h"
#include "store/dictionary.h"
#include "store/key_index.h"
#include "store/record_documents.h"
#include "vector/codebook.h"

namespace tq::store {

// What the pass copies under the lock.
struct CompactionSnapshot {
  fs::path dir;
  uint64_t active_segment_id = 0;
  KeyIndex index;  // a copy; it shares the live index's classification cache
  std::optional<vector::Codebook> codebook;
  uint64_t vector_count = 0;
  DictionarySet dictionaries;
  FileSystem* fsys = nullptr;  // required
};

// `request.placement` is not used. A stop request ends it early with the
// decisions made so far.
EngineResult<PrecomputedPlan> precompute_compaction_plan(const CompactionSnapshot& snapshot,
                                                         const CompactionRequest& request,
                                                         const RecordDocuments& documents,
                                                         const std::atomic<bool>* stop, uint64_t now_ms);

}  // namespace tq::store
