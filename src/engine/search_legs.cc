// The two search legs of recall (vector sidecar and full-text index) and the
// candidate round that fuses them by reciprocal rank.
#include <algorithm>
#include <cstdlib>
#include <functional>

#include "base/text.h"
#include "base/time.h"
#include "engine/recall_order.h"
#include "engine/store.h"
#include "ranking/float_order.h"
#include "store/vector_bridge.h"

namespace tq::engine {
namespace {

constexpr float kFusionK = 60.0f;
constexpr float kNoVectorDistance = 2.0f;
constexpr size_t kParallelFromVectors = 2000;
// Every piece of a word search reads all of the query's postings, so a
// search is cut into a few pieces only, and only in a large store.
constexpr size_t kDocsPerWordPiece = 16384;
constexpr size_t kMostWordPieces = 4;

}  // namespace

TextHits Store::search_words(std::string_view text, uint64_t k) const {
  // A large store's word search in a few ranges of documents on the pool,
  // beside the vector leg's pieces.
  const size_t pieces = std::min(kMostWordPieces, env_.workers->pieces_for(fts_.document_count(), kDocsPerWordPiece));
  TextHits hits = fts_.scored_hits(text, false, pieces, [&](size_t n, const std::function<void(size_t)>& task) {
    env_.workers->run(n, task);
  });
  // The first round reads the first k hits and the ranks of its vector
  // hits: readied here, beside the vector leg.
  hits.prepare(static_cast<size_t>(k));
  return hits;
}

EngineResult<SearchResults> Store::search_both(std::span<const float> embedding, uint64_t k, std::string_view text,
                                               RecallTimings& timings, std::optional<TextHits> words) const {
  const uint64_t start = base::steady_now_us();
  const store::IndexEmbeddingRecords records(dir_, key_index_, dictionaries_, file_system(), store::ReadPath::kMapped);
  std::optional<vector::VectorResult<std::vector<vector::KeyDistance>>> vector_result;
  uint64_t vector_us = 0;
  uint64_t text_us = 0;
  TextHits text_scores;

  const auto run_vector = [&] {
    const uint64_t t0 = base::steady_now_us();
    // A query without a vector (too long to embed) searches by its words alone.
    vector_result.emplace(embedding.empty() ? std::vector<vector::KeyDistance>{}
                                            : sidecar_.search_top(records, embedding, static_cast<size_t>(k), *env_.workers));
    vector_us = base::steady_now_us() - t0;
  };
  const auto run_text = [&] {
    const uint64_t t0 = base::steady_now_us();
    text_scores = search_words(text, k);
    text_us = base::steady_now_us() - t0;
  };

  if (words) {
    // Searched ahead for this k, or for another: only how far the hits are
    // ordered differs, never which they are.
    text_scores = std::move(*words);
    text_scores.prepare(static_cast<size_t>(k));
    run_vector();
  } else if (sidecar_.size() >= kParallelFromVectors && env_.settings.recall_parallel) {
    // On the pool's warm threads, not a thread started per search: every
    // recall and every remember's duplicate check comes through here, and
    // with no helper free the caller runs both legs itself.
    env_.workers->run(2, [&](size_t leg) { leg == 0 ? run_vector() : run_text(); });
  } else {
    run_vector();
    if (vector_result->ok()) run_text();
  }
  if (!vector_result->ok()) return make_err(store::engine_error_from(vector_result->error()));

  timings.vector_us += vector_us;
  timings.text_us = text_us;
  timings.search_us = base::steady_now_us() - start;
  return SearchResults{std::move(*vector_result).value(), std::move(text_scores)};
}

EngineResult<CandidateRound> Store::vector_candidates(std::span<const float> embedding,
                                                      const TextHits& text_hits, uint64_t top, bool raw,
                                                      const std::vector<VectorHit>* given,
                                                      RecallTimings& timings) const {
  const uint64_t round_start = base::steady_now_us();
  std::vector<VectorHit> candidates;
  uint64_t search_us = 0;
  if (given) {
    candidates = *given;
  } else if (!embedding.empty()) {
    const store::IndexEmbeddingRecords records(dir_, key_index_, dictionaries_, file_system(), store::ReadPath::kMapped);
    auto found = sidecar_.search_top(records, embedding, static_cast<size_t>(top), *env_.workers);
    if (!found.ok()) return make_err(store::engine_error_from(found.error()));
    candidates = std::move(found).value();
    search_us = base::steady_now_us() - round_start;
  }
  const bool exhausted = candidates.size() < top;
  const size_t extra = static_cast<size_t>(std::min<uint64_t>(top, text_hits.size()));
  TQ_ASSIGN_OR_RETURN(std::vector<VectorHit> fused,
                      score_candidate_keys(embedding, candidates, text_hits.first(extra), text_hits, raw,
                                           round_start, search_us, timings));
  return CandidateRound{std::move(fused), exhausted};
}

EngineResult<std::vector<VectorHit>> Store::score_candidate_keys(std::span<const float> embedding,
                                                                 const std::vector<VectorHit>& candidates,
                                                                 std::span<const TextHit> extra,
                                                                 const TextHits& text_ranks, bool raw,
                                                                 uint64_t round_start_us,
                                                                 uint64_t round_vector_us,
                                                                 RecallTimings& timings) const {
  const RankMap vector_ranks = vector_rank_map(candidates);
  struct Scored {
    ObjectKey key;
    float distance = 0.0f;
    float fused = 0.0f;
    std::optional<uint32_t> text_rank;
    std::optional<uint64_t> text_hash;
  };
  std::vector<Scored> scored;
  scored.reserve(candidates.size() + extra.size());
  KeySet listed;
  for (const VectorHit& hit : candidates) {
    if (!listed.insert(hit.key).second) continue;
    scored.push_back(Scored{hit.key, hit.distance, 0.0f, std::nullopt, std::nullopt});
  }

  // The text hits the vector search did not find, placed by their exact
  // distances, read at once.
  std::vector<ObjectKey> unplaced;
  for (const TextHit& hit : extra) {
    if (vector_ranks.contains(hit.key) || listed.contains(hit.key)) continue;
    unplaced.push_back(hit.key);
  }
  const uint64_t t0 = base::steady_now_us();
  // Without a query vector no distance is known: the text hit is placed as
  // an unrelated vector would be (orthogonal, relevance 0).
  const store::IndexEmbeddingRecords records(dir_, key_index_, dictionaries_, file_system(), store::ReadPath::kMapped);
  const std::vector<std::optional<float>> distances =
      embedding.empty() ? std::vector<std::optional<float>>(unplaced.size(), kNoVectorDistance)
                        : sidecar_.exact_scores_of(records, embedding, unplaced, env_.workers);
  const uint64_t precise_us = unplaced.empty() ? 0 : base::steady_now_us() - t0;
  for (size_t i = 0; i < unplaced.size(); ++i) {
    if (!distances[i] || !listed.insert(unplaced[i]).second) continue;  // no stored vector: it cannot be placed
    scored.push_back(Scored{unplaced[i], *distances[i], 0.0f, std::nullopt, std::nullopt});
  }

  const ranking::RankingSettings& weights = recall_.ranking;
  for (Scored& s : scored) {
    float fused = 0.0f;
    if (auto it = vector_ranks.find(s.key); it != vector_ranks.end())
      fused = 1.0f / (static_cast<float>(it->second) + kFusionK);
    if (std::optional<uint32_t> rank = text_ranks.rank_of(s.key)) {
      fused += 1.0f / (static_cast<float>(*rank) + kFusionK);
      s.text_rank = rank;
    }
    if (!raw) {
      if (weights.user_bonus > 0.0f && derived_.role_user_keys.contains(s.key)) fused += weights.user_bonus;
      if (weights.direct_bonus > 0.0f && !derived_.provenance_keys.contains(s.key)) fused += weights.direct_bonus;
      if (weights.injection_demotion > 0.0f && derived_.injection_flagged_keys.contains(s.key))
        fused -= weights.injection_demotion;
    }
    s.fused = fused;
    s.text_hash = fts_.text_hash(s.key);
  }

  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    const int32_t fa = ranking::total_order_key(a.fused), fb = ranking::total_order_key(b.fused);
    if (fa != fb) return fa > fb;
    const int32_t da = ranking::total_order_key(a.distance), db = ranking::total_order_key(b.distance);
    if (da != db) return da < db;
    if (a.text_rank != b.text_rank) {
      if (!a.text_rank) return false;
      if (!b.text_rank) return true;
      return *a.text_rank < *b.text_rank;
    }
    if (a.text_hash != b.text_hash) {
      if (!a.text_hash) return true;
      if (!b.text_hash) return false;
      return *a.text_hash < *b.text_hash;
    }
    return a.key < b.key;
  });

  timings.vector_us += round_vector_us;
  timings.precise_us += precise_us;
  const uint64_t elapsed = base::steady_now_us() - round_start_us;
  const uint64_t outside = round_vector_us + precise_us;
  timings.fuse_us += elapsed > outside ? elapsed - outside : 0;
  timings.passes += 1;

  std::vector<VectorHit> out;
  out.reserve(scored.size());
  for (const Scored& s : scored) out.push_back(VectorHit{s.key, s.distance});
  return out;
}

}  // namespace tq::engine
