// StoreProperties and StoreEntryCounts: what modules above the engine may know of an open store,
// as read-only values taken under the caller's hold of it: figures and
// settings, never the structures behind them, so the Store can change how it
// keeps them without its callers following.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/embedder_handle.h"
#include "engine/open_figures.h"
#include "engine/rerank_counters.h"
#include "ranking/ranking_settings.h"
#include "store/file_versions.h"
#include "store/recovery.h"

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

  // How long the open took (milliseconds).
  uint64_t open_ms = 0;
  // The text of the first failed commit; none while writes are accepted.
  std::optional<std::string> poison;
  // Failed reopens after that commit.
  uint32_t reopen_attempts = 0;

  // What the open found damaged: records recovery skipped, log tails it cut,
  // indexed records whose bytes fail their checks, and connector pieces over
  // the size cap.
  std::vector<store::DamagedRecord> degraded_records;
  std::vector<store::RecoveryLoss> recovery_losses;
  std::vector<RecordPlace> unreadable_live_records;
  uint64_t over_cap_live_chunks = 0;
  bool degraded() const {
    return !degraded_records.empty() || !recovery_losses.empty() || !unreadable_live_records.empty();
  }
  // Why the store is degraded, one sentence for each kind of damage; empty
  // for a healthy store.
  std::vector<std::string> degraded_reasons() const;

  // Log bytes written since the last checkpoint.
  uint64_t bytes_since_checkpoint = 0;
  // A failed compaction step holds checkpoints back until the next open.
  bool checkpoints_held_back = false;
  bool compaction_running = false;

  // The ranking pass's settings (the reranker and learned ranker installed)
  // and what reranking has cost so far.
  ranking::RankingSettings ranking;
  RerankFigures rerank;
};

// What the store folder holds beside the records, read from the folder on
// each call: the files' format versions with the newest checkpoint's time,
// and the torn copies recovery left, by name, sorted.
struct StoreFiles {
  store::FileVersions versions;
  std::vector<std::string> torn_copies;
};

// Key-index entries counted one by one (a walk of the whole index): the live
// memories, and the forgotten entries still kept as tombstones.
struct StoreEntryCounts {
  uint64_t live_memories = 0;
  uint64_t tombstoned_entries = 0;
};

}  // namespace tq::engine
