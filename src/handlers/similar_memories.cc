/*
 * Picks, from recall hits given best first, the memories to show beside a just-saved one and at
 * most one to suggest forgetting. Both choices start from the same three kept hits but filter them
 * separately.
 */
#include "handlers/similar_memories.h"

#include "handlers/result_helpers.h"

namespace tq::handlers {

// Even if the new memory's own pieces fill the top ranks, three others still fit: 4 own pieces ask
// for 7 hits.
size_t similar_search_limit(size_t own_keys) { return own_keys + 3; }

bool is_supersede_candidate(const std::string& new_text, const std::string& old_text, double relevance,
                            bool single_memory) {
  // The same word rule as the near-duplicate test, for a memory outside any group.
  return is_near_duplicate(new_text, old_text, relevance, single_memory);
}

SimilarMemories choose_similar_memories(const std::string& new_text, const std::vector<SimilarCandidate>& hits,
                                        const std::set<std::string>& own_keys, bool suggestion_off,
                                        std::optional<float> similar_min_relevance,
                                        const std::function<Result<bool, EngineError>(const std::string& key)>&
                                            outside_group) {
  std::vector<const SimilarCandidate*> kept;
  for (const SimilarCandidate& h : hits) {
    if (own_keys.count(h.key)) continue;
    kept.push_back(&h);
    if (kept.size() == 3) break;
  }
  SimilarMemories out;
  if (!suggestion_off) {
    for (const SimilarCandidate* h : kept) {
      const double relevance = relevance_of_distance(h->distance);
      if (!is_supersede_candidate(new_text, h->text, relevance, h->single_memory)) continue;
      // Asked only after the text test has passed. A false answer or an error moves on to the next
      // kept hit.
      auto outside = outside_group(h->key);
      if (outside.ok() && outside.value()) {
        out.suggested_forget = h->key;
        break;
      }
    }
  }
  for (const SimilarCandidate* h : kept) {
    const double relevance = relevance_of_distance(h->distance);
    // The minimum applies to this list alone, so a suggested memory can be missing from it.
    if (similar_min_relevance && relevance < static_cast<double>(*similar_min_relevance)) continue;
    out.similar.push_back(SimilarOut{h->key, h->text, relevance});
  }
  return out;
}

}  // namespace tq::handlers
