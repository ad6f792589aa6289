// The store side of one recall, as the recall tool runs it, in the order it
// runs: the search section (one read under the caller's hold: the hidden
// partitions and the store's first stage, which hands back the reranker's
// request with the page's texts), the scoring (that request put to the
// reranker, with no store lock held unless the call scores in place), the
// finish (the ranked or unranked order, the vault backlink bonus, the
// removal of candidates in partitions the call may not see; reads nothing of
// the store), and the closing section (the reranker counters, the latency
// sample and timings line, and, only when a declined ranking pass needs it,
// the search again without the pass). A request scored with the store let
// go is answered in a search made again under the next hold, so nothing
// changed meanwhile reaches the hits. The sections run under the caller's
// hold and take no lock of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "base/object_key.h"
#include "base/time.h"
#include "engine/recall_filter.h"
#include "engine/recall_types.h"
#include "engine/store.h"
#include "handlers/call_context.h"
#include "models/reranker.h"

namespace tq::handlers {

// What the sections of a call share.
struct RecallSearch {
  std::string query;
  std::vector<float> vector;  // empty: the query could not be embedded
  uint64_t k = 5;             // hits wanted
  engine::RecallFilter filter;
  // Leave out archived partitions and those outside a relay scope.
  bool hide_partitions = false;
  bool collapse_sources = true;
  bool dedupe_identical = true;
  std::optional<base::CivilDate> as_of;
};

// The store's cross-encoder reranker when it is loaded and has a pool to
// score (the diagnostics report's `active`); null otherwise.
std::shared_ptr<models::RerankModel> active_reranker(const engine::Store& store);

// How many candidates the store is asked for: 3 x k while the vault
// backlink bonus is on (it re-orders before the cut to k), else k.
uint64_t recall_candidate_count(uint64_t k, float backlink_weight);

// The clock and figures of the call that the closing section reports.
struct RecallClock {
  std::chrono::steady_clock::time_point started;  // the call's start
  std::chrono::nanoseconds lock_wait{0};          // waits for the store so far
  uint64_t embed_us = 0;
  uint64_t scoring_us = 0;  // the reranker outside the lock; 0 when it did not run there
};

// What the search section read: the store's draft and what the later steps
// need of the store.
struct SearchSection {
  engine::RecallDraft draft;
  std::set<ObjectKey> hidden_partitions;  // empty unless the call hides partitions
  std::filesystem::path store_dir;
  uint64_t live_count = 0;
  uint64_t store_recall_us = 0;  // the store's first stage
};

// `hook`: the assistant hook's recall, which never runs the ranking pass.
EngineResult<SearchSection> run_search_section(const CallContext& call, const engine::Store& store,
                                               const RecallSearch& search, bool hook, uint64_t embed_us);

using RerankAnswer = Result<std::vector<float>, std::string>;

// The reranker's answer to the section's request; none when it asks nothing.
// Needs no store lock.
std::optional<RerankAnswer> score_search_section(const SearchSection& section);

struct PipelineOutput {
  std::vector<engine::RecallCandidate> candidates;  // best first
  uint64_t collapsed_chunks = 0;
  // A later piece's content day (days since 1970) read from its memory's
  // first piece.
  std::map<ObjectKey, int64_t> piece_days;
  std::set<ObjectKey> hidden_partitions;
  // The search's own figures, and how long the store's search took.
  engine::RecallTimings timings;
  uint64_t store_recall_us = 0;
};

// The finish from the section and the answer (null: none). `output` is none
// when the closing section must search again; the rest is what it needs.
struct FinishedSearch {
  std::optional<PipelineOutput> output;
  bool rerank_failed = false;
  std::set<ObjectKey> hidden_partitions;
  std::filesystem::path store_dir;
  uint64_t live_count = 0;
  engine::RecallTimings first_timings;
};
FinishedSearch finish_search_section(SearchSection section, const RerankAnswer* answer, uint64_t k);

// Closing section: counts the reranker's time and failure, searches again
// without the ranking pass when the finish asks for it, records the latency
// sample and writes the timings line.
EngineResult<PipelineOutput> close_search_section(const CallContext& call, const engine::Store& store,
                                                  const RecallSearch& search, FinishedSearch finished,
                                                  const RecallClock& clock);

// The reranker's request as it was scored with the store let go, and the
// answer it got.
struct ScoredRequest {
  std::string query;
  std::vector<std::string> passages;
  RerankAnswer answer;
};

// Every step above under one hold of the caller's. The reranker scores in
// place unless `scored` holds the answer to the very request this search
// makes (same query, same passages in the same order), which is then taken
// instead: the form a relayed call, or one with scoring outside the lock
// switched off, takes with none; with the answer scored outside the lock,
// the search again after the store was let go, which sees every change made
// meanwhile (a memory forgotten, a partition archived).
EngineResult<PipelineOutput> run_recall_pipeline(const CallContext& call, const engine::Store& store,
                                                 const RecallSearch& search, bool hook, const RecallClock& clock,
                                                 const ScoredRequest* scored = nullptr);

}  // namespace tq::handlers
