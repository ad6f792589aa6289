// The records of one recall: the per-call options and the output, the two
// search legs' hits, one candidate round, and the per-thread facilities
// around a recall (timings, the ranking-off switch, the rerank exchange).
// The per-thread state lives in thread-local storage, so a recall on one
// thread never sees another thread's values; nothing here takes a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/object_key.h"
#include "base/result.h"
#include "base/time.h"
#include "ranking/ranking_store.h"
#include "ranking/recall_candidate.h"
#include "store/key_index.h"
#include "vector/sidecar.h"

namespace tq::engine {

using ranking::RecallCandidate;
using VectorHit = vector::KeyDistance;  // distance: smaller is nearer

struct TextHit {
  ObjectKey key;
  float score = 0.0f;  // BM25: larger is better
};

// Key -> 1-based competition rank over a best-first hit list.
using RankMap = std::unordered_map<ObjectKey, uint32_t, ObjectKeyHash>;

struct SearchResults {
  std::vector<VectorHit> vector_hits;  // nearest first
  std::vector<TextHit> text_hits;      // best first
};

struct CandidateRound {
  std::vector<VectorHit> candidates;  // fused order
  bool exhausted = false;             // the vector search gave fewer than asked
};

struct RecallOptions {
  std::optional<base::CivilDate> as_of;
  std::set<ObjectKey> hidden_partitions;
  bool collapse_sources = false;
  bool dedupe_identical = false;
};

struct RecallOutput {
  std::vector<RecallCandidate> candidates;
  uint64_t collapsed_chunks = 0;
  uint64_t folded_identical = 0;
};

// Where the calling thread's latest recall spent its time, in whole
// microseconds.
struct RecallTimings {
  uint64_t lead_value = 0;  // set by the caller at reset, read back with the rest
  uint64_t vector_us = 0;
  uint64_t text_us = 0;
  uint64_t precise_us = 0;
  uint64_t fuse_us = 0;
  uint64_t load_us = 0;
  uint64_t search_us = 0;
  uint32_t passes = 0;
  uint32_t selected_keys = 0;
  bool operator==(const RecallTimings&) const = default;
};

void recall_scratch_reset(uint64_t lead_value);
RecallTimings recall_scratch_take();
// The calling thread's record, for the recall steps to add to.
RecallTimings& recall_timings();

// While set, recall on this thread never runs the ranking pass.
bool set_ranking_off();
void restore_ranking_off(bool previous);
bool ranking_off();

// One reranker request recorded under the store lock, and its answer
// computed outside it.
struct RerankRequest {
  std::string query;
  std::vector<std::string> passages;
};
struct RerankReplay {
  std::string query;
  std::vector<std::string> passages;
  Result<std::vector<float>, std::string> result = std::vector<float>{};
};

void rerank_exchange_record();
std::vector<RerankRequest> rerank_exchange_take();
void rerank_exchange_replay(std::vector<RerankReplay> entries);
ranking::RerankExchangeAnswer rerank_exchange_lookup(const std::string& query,
                                                     const std::vector<std::string>& passages);
bool rerank_exchange_recording();
void rerank_exchange_clear();

}  // namespace tq::engine
