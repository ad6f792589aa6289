#include "ranking/recall_candidate.h"

#include <algorithm>

#include "ranking/float_order.h"

namespace tq::ranking {

std::vector<RecallCandidate> take_with_nearest(const std::vector<RecallCandidate>& candidates, size_t k) {
  const size_t n = std::min(k, candidates.size());
  std::vector<RecallCandidate> taken(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n));
  if (taken.size() < 2) return taken;
  size_t nearest = 0;
  for (size_t i = 1; i < candidates.size(); ++i) {
    if (total_less(candidates[i].distance, candidates[nearest].distance)) nearest = i;
  }
  const ObjectKey& nearest_key = candidates[nearest].key;
  for (const RecallCandidate& c : taken) {
    if (c.key == nearest_key) return taken;
  }
  size_t farthest = 0;
  for (size_t i = 1; i < taken.size(); ++i) {
    if (!total_less(taken[i].distance, taken[farthest].distance)) farthest = i;
  }
  taken[farthest] = candidates[nearest];
  return taken;
}

}  // namespace tq::ranking
