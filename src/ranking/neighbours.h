// The neighbour text of a rank group: the memories just before and after it
// in key (creation) order, when they are live and in the group's own
// partition, read through `RankingStore`. Keeps nothing.
#pragma once

#include <string>

#include "ranking/rank_groups.h"
#include "ranking/ranking_store.h"

namespace tq::ranking {

struct NeighbourTexts {
  std::string before;  // empty when that side gives no text
  std::string after;
};

// A store error of either read ends it; object loads add their time to the
// calling thread's `load_us`.
EngineResult<NeighbourTexts> neighbour_texts(RankingStore& store, const RankGroup& group);

}  // namespace tq::ranking
