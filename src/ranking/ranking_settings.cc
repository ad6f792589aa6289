/*
 * Fills in the fixed tuning values for each installed model, overwriting only the listed fields of
 * the record passed in.
 */
#include "ranking/ranking_settings.h"

namespace tq::ranking {

RankingSettings RankingSettings::with_reranker(RankingSettings base, std::shared_ptr<models::RerankModel> reranker) {
  base.reranker = std::move(reranker);
  base.rerank_depth = 20;
  base.context_chars = 400;
  base.rerank_weight = 2.0f;
  base.pin_first = true;
  return base;
}

RankingSettings RankingSettings::with_learned_ranker(RankingSettings base,
                                                     std::shared_ptr<const records::LoadedRanker> ranker) {
  // The reranker is left as base has it, so with_reranker must run first; in the reverse order it
  // would reset the depth to 20.
  base.learned_ranker = std::move(ranker);
  base.rerank_depth = 50;
  base.context_chars = 400;
  base.sort_median_limit = 600;
  base.long_text_chars = 2000;
  base.condensed_chars = 1800;
  base.rerank_weight = 2.0f;
  base.pin_first = true;
  base.learned_ranker_on = true;
  return base;
}

}  // namespace tq::ranking
