// The similar-memory check of remember: which existing memories say nearly
// the same thing as a just-saved one (at most three), and which of them
// looks like an older version worth forgetting. The recall that finds the
// candidates belongs to the store; this module asks for enough candidates to
// skip the new memory's own pieces and chooses among them. Pure.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/engine_error.h"

namespace tq::handlers {

// A recall hit as the check sees it, best first.
struct SimilarCandidate {
  std::string key;  // 26-character key text
  std::string text;
  double distance = 0;
  // The memory belongs to no memory group (it is a single memory).
  bool single_memory = true;
};

struct SimilarOut {
  std::string key;
  std::string text;
  double relevance = 0;
};

struct SimilarMemories {
  std::vector<SimilarOut> similar;
  std::optional<std::string> suggested_forget;
};

// How many hits the recall must ask for: the own pieces plus three.
size_t similar_search_limit(size_t own_keys);

// True only for a single memory of relevance 0.9 or more whose word set
// overlaps the new text's by at least 0.75 of their union.
bool is_supersede_candidate(const std::string& new_text, const std::string& old_text, double relevance,
                            bool single_memory);

// Skips the own pieces, keeps three hits, suggests the first candidate that
// passes is_supersede_candidate and that `outside_group` confirms (unless
// the suggestion is off), and lists the kept hits at or above the minimum
// relevance. An error of `outside_group` only withholds that suggestion.
SimilarMemories choose_similar_memories(const std::string& new_text, const std::vector<SimilarCandidate>& hits,
                                        const std::set<std::string>& own_keys, bool suggestion_off,
                                        std::optional<float> similar_min_relevance,
                                        const std::function<Result<bool, EngineError>(const std::string& key)>&
                                            outside_group);

}  // namespace tq::handlers
