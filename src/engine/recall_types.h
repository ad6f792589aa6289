// The records of one recall: the per-call options and the output, the two
// search legs' hits, one candidate round, the timings a recall carries back,
// and the draft that a recall's read section hands to the work done after
// it (the reranker's request and what finishing needs). Nothing here takes
// a lock or keeps state between calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/object_key.h"
#include "base/result.h"
#include "base/time.h"
#include "engine/rank_map.h"
#include "fts/fts_hits.h"
#include "fts/key_score.h"
#include "engine/recall_dates.h"
#include "ranking/rank_pass.h"
#include "ranking/recall_candidate.h"
#include "vector/key_distance.h"

namespace tq::engine {

using ranking::RecallCandidate;
using VectorHit = vector::KeyDistance;  // distance: smaller is nearer

// The word index's own hits, so that a search of common words, which hits
// most of a large store, is handed on without a copy. score: BM25, larger
// is better. A search's hits are put in order only as far as a round reads
// them, and rank the rest on demand (TextHits).
using TextHit = fts::KeyScore;
using TextHits = fts::FtsHits;


struct SearchResults {
  std::vector<VectorHit> vector_hits;  // nearest first
  TextHits text_hits;                  // best first, with their ranks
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
  // Off: the ranking pass never runs (the hook's recall, the duplicate
  // check), whatever reranker is installed.
  bool rank = true;
};

// Where one recall spent its time, in whole microseconds.
struct RecallTimings {
  uint64_t lead_value = 0;  // the caller's own figure (the query's embedding time)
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

// The sum of two recalls' figures (the later one's lead value and selection).
RecallTimings add_timings(const RecallTimings& first, const RecallTimings& later);

struct RecallOutput {
  std::vector<RecallCandidate> candidates;
  uint64_t collapsed_chunks = 0;
  uint64_t folded_identical = 0;
  RecallTimings timings;
  // A later piece's content day (days since 1970) read from its memory's
  // first piece, for the candidates whose own text and tags carry none.
  std::map<ObjectKey, int64_t> piece_days;
};

// The candidates as ordered without the ranking pass, and what the date
// slot may draw from.
struct OrderedCandidates {
  std::vector<RecallCandidate> result;
  std::vector<RecallCandidate> pool;
  uint64_t collapsed = 0;
};

// What one recall's read section hands on: its first-stage candidates
// ordered both ways, the reranker's request with the page's texts, and the
// days the date slot may ask for, read while the store was held. Finishing
// from it (finish_recall) reads nothing of the store.
struct RecallDraft {
  std::string query;
  uint64_t k = 0;
  DateSlotSettings slot;
  ranking::RankingSettings ranking;  // the store's, for finishing the pass
  // The reranker's one request; none when the ranking pass does not run or
  // declined before asking.
  std::optional<ranking::RankAsk> ask;
  std::vector<RecallCandidate> ranked_pool;  // what a ranked answer's date slot draws from
  uint64_t ranked_collapsed = 0;
  // The answer when the pass does not run or declines; none when a declined
  // pass needs the gathering run again without it (a filtered recall whose
  // first stage weighs bonuses the pass would have weighed itself).
  std::optional<OrderedCandidates> unranked;
  // The day a candidate's memory takes from its first piece, for every
  // candidate above whose own text and tags carry none (none: no day).
  std::map<ObjectKey, std::optional<int64_t>> stored_days;
  RecallTimings timings;
};

// A recall finished from its draft and the reranker's answer (null: not
// asked). `output` is none when the pass declined and the store must be
// searched again without it; `rerank_failed`: the answer was a failure or
// had a wrong number of scores (the store's `rerank_errors`).
struct RecallFinish {
  std::optional<RecallOutput> output;
  bool rerank_failed = false;
};
RecallFinish finish_recall(RecallDraft draft, const Result<std::vector<float>, std::string>* answer);

}  // namespace tq::engine
