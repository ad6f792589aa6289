// The settings that steer the ranking pass: the installed cross-encoder
// reranker and learned ranker, the page depth, the passage sizes, the fusion
// weight and the three recall weights. The store keeps one record (fields of
// its recall settings); start-up fills it, every pass only reads it. Plain
// data.
#pragma once

#include <cstdint>
#include <memory>

#include "models/reranker.h"
#include "records/ranker_file.h"

namespace tq::ranking {

struct RankingSettings {
  std::shared_ptr<models::RerankModel> reranker;
  uint64_t rerank_depth = 0;        // most rank groups a pass scores
  uint64_t context_chars = 0;       // neighbour text on each side of a passage; 0: none
  uint64_t sort_median_limit = 0;   // sort the page by distance only below this median length; 0: always
  uint64_t long_text_chars = 0;     // groups this long may be condensed; 0: never
  uint64_t condensed_chars = 1800;  // budget of a condensed passage
  float rerank_weight = 0.0f;       // weight of the reranker order in the fusion
  bool pin_first = false;           // keep the first-stage leader first
  bool learned_ranker_on = false;
  std::shared_ptr<const records::LoadedRanker> learned_ranker;
  // From TAVELQUORN_USER_BONUS, TAVELQUORN_DIRECT_BONUS and
  // TAVELQUORN_INJECTION_DEMOTION, read when the store opens.
  float user_bonus = 0.012f;
  float direct_bonus = 0.0f;
  float injection_demotion = 0.012f;

  // The values once a reranker is installed: depth 20, 400 characters of
  // context, fusion weight 2 and the leader pinned.
  static RankingSettings with_reranker(RankingSettings base, std::shared_ptr<models::RerankModel> reranker);
  // The values once the learned ranker is installed too: depth 50, context
  // 400, median limit 600, long texts from 2000 characters condensed to 1800,
  // fusion weight 2, the leader pinned and the ranker on.
  static RankingSettings with_learned_ranker(RankingSettings base, std::shared_ptr<const records::LoadedRanker> ranker);
};

}  // namespace tq::ranking
