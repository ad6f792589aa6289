// The page of a ranking pass and its rank groups: the best candidates,
// ordered, and gathered into one group per memory (every piece of a split
// memory belongs to its memory's group). Reads the store through
// `RankingStore`; keeps nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/object_key.h"
#include "ranking/ranking_store.h"
#include "ranking/recall_candidate.h"

namespace tq::ranking {

struct RankGroup {
  std::string text;                  // the memory's full text (split memories joined)
  std::vector<uint64_t> hit_pieces;  // per page candidate of the group, its place in the memory's key list
  std::vector<std::string> tags;     // of the candidate that opened the group
  ObjectKey first_key;
  ObjectKey last_key;
  ObjectKey partition_id;
  uint64_t piece_count = 1;
  bool user = false;               // some key of the memory is tagged "role:user"
  bool direct = false;             // the opening candidate was saved directly, not read from a source
  bool injection_flagged = false;  // some key of the memory carries the injection flag
};

struct RankPage {
  std::vector<RecallCandidate> candidates;   // page order
  std::vector<std::optional<size_t>> slots;  // per candidate: its group, or none
  std::vector<RankGroup> groups;             // creation order; group 0 holds the first candidate
};

// The character count of every candidate's text, sorted; the element at
// count / 2 (0 for no candidates).
uint64_t median_text_chars(const std::vector<RecallCandidate>& page);

// The page of `depth` groups: attempts with 1, 2 and 4 times the depth of
// candidates (`take_with_nearest`), each ordered by distance unless the
// median limit keeps the first-stage order, ending once `depth` groups
// exist, the candidates ran out, or at the fourfold page. A store error
// ends it.
EngineResult<RankPage> build_rank_page(const RankingStore& store, const std::vector<RecallCandidate>& candidates,
                                       uint64_t depth, uint64_t sort_median_limit);

}  // namespace tq::ranking
