// StoreProperties and StoreEntryCounts: what modules above the engine may know of an open store,
// as read-only values taken under the caller's hold of it: figures and
// settings, never the structures behind them, so the Store can change how it
// keeps them without its callers following.
#pragma once

#include <cstdint>

#include "engine/embedder_handle.h"

namespace tq::engine {

struct StoreProperties {
  // The embedding model the store's segments were written for.
  EmbeddingModelId embedding_model_id{};
  uint16_t embedding_dim = 0;
  // A product-quantisation codebook is in force (approximate search), and
  // its version; 0 without one.
  bool quantized = false;
  uint32_t codebook_version = 0;
  // The open built the filter index; without it filtered reads and listings
  // are refused (RecoveryRequired).
  bool filter_index_built = false;
  // Live key-index entries, of every record type.
  uint64_t live_entries = 0;
};

// Key-index entries counted one by one (a walk of the whole index): the live
// memories, and the forgotten entries still kept as tombstones.
struct StoreEntryCounts {
  uint64_t live_memories = 0;
  uint64_t tombstoned_entries = 0;
};

}  // namespace tq::engine
