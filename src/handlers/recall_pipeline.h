// The store side of one recall, as the recall tool runs it: the collect
// pass (a first search under the store lock whose only product is the list
// of reranker requests the ranking pass would make), the scoring pass (those
// requests scored by the reranker with the lock released), and the pipeline
// section (the real search under the lock with the scores replayed, the
// vault backlink bonus, the source days of later pieces, the latency sample
// and timings line, and the removal of candidates in partitions the call
// may not see). The collect and pipeline sections run under the caller's
// hold of the store and take no lock of their own; the scoring pass must
// run with no lock held. Each section leaves the calling thread's rerank
// exchange and ranking-off switch as it found them.
#pragma once

#include <chrono>
#include <cstdint>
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

// What both store searches of a call share.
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

// Collect pass: the reranker requests of a search for `candidate_count`
// candidates. A failing search is dropped (its requests, if any, are still
// returned); only a failure to learn the hidden partitions is an error.
EngineResult<std::vector<engine::RerankRequest>> collect_rerank_requests(const CallContext& call,
                                                                        const engine::Store& store,
                                                                        const RecallSearch& search,
                                                                        uint64_t candidate_count);

// Scoring pass: one answer per request, in order; a reranker failure stays
// inside its request's answer. Call with no store lock held.
std::vector<engine::RerankReplay> score_rerank_requests(models::RerankModel& reranker,
                                                       std::vector<engine::RerankRequest> requests);

// The clock and figures of the call that the pipeline section reports.
struct RecallClock {
  std::chrono::steady_clock::time_point started;  // the call's start
  std::chrono::nanoseconds lock_wait{0};          // waits for the store so far
  uint64_t embed_us = 0;
  uint64_t scoring_us = 0;  // the scoring pass; 0 when it did not run
};

struct PipelineOutput {
  std::vector<engine::RecallCandidate> candidates;  // best first
  uint64_t collapsed_chunks = 0;
  // A later piece's content day (days since 1970) read from its memory's
  // first piece.
  std::map<ObjectKey, int64_t> piece_days;
  std::set<ObjectKey> hidden_partitions;
  // The search's own figures, and how long Store::recall took in all.
  engine::RecallTimings timings;
  uint64_t store_recall_us = 0;
};

// Pipeline section. `hook`: the assistant hook's recall, which never runs
// the ranking pass. `scored`: the scoring pass's answers, replayed to the
// ranking pass (requests it no longer makes are dropped; new ones are
// scored in place).
EngineResult<PipelineOutput> run_recall_pipeline(const CallContext& call, const engine::Store& store,
                                                 const RecallSearch& search,
                                                 std::vector<engine::RerankReplay> scored, bool hook,
                                                 const RecallClock& clock);

}  // namespace tq::handlers
