// The ranking pass: the second stage of recall ordering. It takes a page of
// the best first-stage candidates, gathers them into one rank group per
// memory, builds one passage per group (neighbour context or a condensed
// transcript excerpt, fitted to the reranker's window), scores the passages
// in one reranker call, fuses the first-stage and reranker orders by
// reciprocal rank with the user, direct and injection weights (or lets the
// learned ranker decide), and returns the page reordered. It may decline
// instead; reranker trouble never fails it, only a store read does. Changes
// nothing in the store but its reranker counters.
//
// The pass also runs in two halves around a reranker called elsewhere (with
// no store lock held): prepare_rank reads the store and builds the request,
// finish_rank orders the page from the answer and reads nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ranking/rank_groups.h"
#include "ranking/ranking_store.h"
#include "ranking/recall_candidate.h"

namespace tq::ranking {

// The ranked page, or none when the pass declined (the caller orders by
// distance), or the store error that ended it.
using RankResult = EngineResult<std::optional<std::vector<RecallCandidate>>>;

RankResult rank_candidates(RankingStore& store, const std::string& query,
                           const std::vector<RecallCandidate>& candidates);

// The pass's one reranker request and the page it orders.
struct RankAsk {
  RankPage page;
  std::vector<std::string> passages;  // one per group
};

// The pass up to the reranker: none when it declines before asking (no
// reranker, no candidates, depth 0, or a stalled reranker, counted in
// `rerank_stalled_skips`). Reads the store.
EngineResult<std::optional<RankAsk>> prepare_rank(RankingStore& store, const std::string& query,
                                                  const std::vector<RecallCandidate>& candidates);

// The pass after the reranker: the ranked page, or none when the answer
// failed or gave a wrong number of scores (the caller counts
// `rerank_errors`). Reads nothing of the store.
std::optional<std::vector<RecallCandidate>> finish_rank(const RankingSettings& settings, const std::string& query,
                                                        const RankAsk& ask,
                                                        const Result<std::vector<float>, std::string>& answer);

// The stages of the pass, in order; rank_candidates runs them all.

// One passage per group: a condensed excerpt for a long transcript, else
// the group's text with its neighbours' text around it, fitted to the window.
EngineResult<std::vector<std::string>> group_passages(RankingStore& store, const std::string& query,
                                                      const RankPage& page);

// Each group's reranker score (minus infinity unless the passage scored
// higher), or none when the pass declines: the reranker failed or gave a
// wrong number of scores (counted in `rerank_errors`).
std::optional<std::vector<float>> score_groups(RankingStore& store, const std::string& query,
                                               const std::vector<std::string>& passages);
// The same from an answer already in hand; counts nothing.
std::optional<std::vector<float>> group_scores(const Result<std::vector<float>, std::string>& answer,
                                               size_t passages);

// The group indices by reranker score, highest first, equal scores by index.
std::vector<size_t> reranker_order(const std::vector<float>& scores);

// The group order of the fusion: 1/(60 + group index) + weight/(60 +
// reranker position), the bonuses and the demotion, highest first, equal
// scores by index, group 0 first when pinned.
std::vector<size_t> fused_group_order(const RankingSettings& settings, const std::vector<RankGroup>& groups,
                                      const std::vector<size_t>& reranker_positions);

// The first page candidate of each group in group order, then every other
// page candidate in page order.
std::vector<RecallCandidate> ranked_page(const RankPage& page, const std::vector<size_t>& group_order);

}  // namespace tq::ranking
