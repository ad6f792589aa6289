/*
 * Turns first-stage candidates into a reranked page. prepare_rank builds the page and its
 * passages, the reranker scores them, and ordered_page sorts the groups and lays the page's
 * candidates out again. The group index ties the stages together: groups[g], passages[g] and
 * scores[g] describe the same group, so no stage may drop or reorder entries. rank_candidates and
 * finish_rank share the ordering and differ in who calls the reranker and who counts its errors.
 * An empty optional means the pass declined, which is distinct from an error result.
 */
#include "ranking/rank_pass.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "base/time.h"
#include "ranking/condense.h"
#include "ranking/float_order.h"
#include "ranking/neighbours.h"
#include "ranking/passage_fit.h"
#include "ranking/ranker_features.h"

namespace tq::ranking {

EngineResult<std::vector<std::string>> group_passages(RankingStore& store, const std::string& query,
                                                      const RankPage& page) {
  const RankingSettings& settings = store.ranking_settings();
  const std::vector<std::optional<std::string>> excerpts =
      condensed_excerpts(query, page.groups, settings.long_text_chars, settings.condensed_chars);
  std::vector<std::string> passages;
  passages.reserve(page.groups.size());
  for (size_t g = 0; g < page.groups.size(); ++g) {
    // An excerpt stands in for the group's text and is fitted without neighbours, so none are
    // looked up for it.
    if (excerpts[g]) {
      passages.push_back(fit_passage(*settings.reranker, query, *excerpts[g], {}, {}, 0));
      continue;
    }
    NeighbourTexts sides;
    // Without a context budget the neighbours are not read, and fit_passage gets empty sides.
    if (settings.context_chars != 0) {
      TQ_ASSIGN_OR_RETURN(sides, neighbour_texts(store, page.groups[g]));
    }
    passages.push_back(
        fit_passage(*settings.reranker, query, page.groups[g].text, sides.before, sides.after, settings.context_chars));
  }
  return passages;
}

std::optional<std::vector<float>> group_scores(const Result<std::vector<float>, std::string>& answer,
                                               size_t passages) {
  // Scores are matched to groups by index alone, so an answer of another length cannot be assigned
  // and is refused whole.
  if (!answer.ok() || answer->size() != passages) return std::nullopt;
  std::vector<float> scores(passages, -std::numeric_limits<float>::infinity());
  for (size_t g = 0; g < passages; ++g) {
    // A NaN fails this comparison and leaves minus infinity, so that group sorts behind every
    // finite score instead of carrying a NaN into the fusion and the features.
    if ((*answer)[g] > scores[g]) scores[g] = (*answer)[g];
  }
  return scores;
}

std::optional<std::vector<float>> score_groups(RankingStore& store, const std::string& query,
                                               const std::vector<std::string>& passages) {
  const uint64_t started = base::steady_now_us();
  const Result<std::vector<float>, std::string> scored = store.ranking_settings().reranker->score(query, passages);
  // The time is added before the answer is checked, so failed calls count towards it too.
  store.add_rerank_us(base::steady_now_us() - started);
  std::optional<std::vector<float>> scores = group_scores(scored, passages.size());
  if (!scores) store.count_rerank_error();
  return scores;
}

std::vector<size_t> reranker_order(const std::vector<float>& scores) {
  std::vector<size_t> order(scores.size());
  std::iota(order.begin(), order.end(), 0);
  // The indices start ascending and the sort is stable, which is what leaves equal scores in index
  // order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return total_order_key(scores[a]) > total_order_key(scores[b]);
  });
  return order;
}

std::vector<size_t> fused_group_order(const RankingSettings& settings, const std::vector<RankGroup>& groups,
                                      const std::vector<size_t>& reranker_positions) {
  std::vector<float> fused(groups.size());
  for (size_t c = 0; c < groups.size(); ++c) {
    // Both places count from 0. With weight 2, group 0 at reranker place 3 gets 1/60 + 2/63 =
    // 0.0484, and group 3 at place 0 gets 1/63 + 2/60 = 0.0492, so group 3 leads unless group 0 is
    // pinned.
    float score = 1.0f / (60.0f + static_cast<float>(c)) +
                  settings.rerank_weight / (60.0f + static_cast<float>(reranker_positions[c]));
    // The adjustments are large beside the reciprocal ranks. At weight 2, falling from reranker
    // place 0 to 20 costs 2/60 - 2/80 = 0.0083, less than a bonus of 0.012. A setting of zero or
    // below has no effect.
    if (settings.user_bonus > 0.0f && groups[c].user) score += settings.user_bonus;
    if (settings.direct_bonus > 0.0f && groups[c].direct) score += settings.direct_bonus;
    if (settings.injection_demotion > 0.0f && groups[c].injection_flagged) score -= settings.injection_demotion;
    fused[c] = score;
  }
  std::vector<size_t> order(groups.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return total_order_key(fused[a]) > total_order_key(fused[b]);
  });
  if (settings.pin_first && !order.empty()) {
    auto zero = std::find(order.begin(), order.end(), size_t{0});
    // Moves group 0 to the front and shifts those before it back by one, keeping their order: 3,
    // 1, 0, 2 becomes 0, 3, 1, 2.
    std::rotate(order.begin(), zero, zero + 1);
  }
  return order;
}

std::vector<RecallCandidate> ranked_page(const RankPage& page, const std::vector<size_t>& group_order) {
  std::vector<RecallCandidate> out;
  out.reserve(page.candidates.size());
  std::vector<bool> copied(page.candidates.size(), false);
  for (size_t g : group_order) {
    for (size_t i = 0; i < page.candidates.size(); ++i) {
      // An empty slot equals no group index, so candidates without a group are left for the last
      // loop.
      if (page.slots[i] == g) {
        out.push_back(page.candidates[i]);
        copied[i] = true;
        break;
      }
    }
  }
  // Nothing on the page is lost: with slots 0, 1, 0, none and group order 1, 0, the candidates
  // come out as 1, 0, 2, 3.
  for (size_t i : unmasked_positions(copied, 0, copied.size())) out.push_back(page.candidates[i]);
  return out;
}

EngineResult<std::optional<RankAsk>> prepare_rank(RankingStore& store, const std::string& query,
                                                  const std::vector<RecallCandidate>& candidates) {
  const RankingSettings& settings = store.ranking_settings();
  if (!settings.reranker || candidates.empty() || settings.rerank_depth == 0) return std::optional<RankAsk>();
  // Checked after the other reasons to decline, so the counter covers only passes that a stalled
  // reranker alone held back.
  if (settings.reranker->stalled()) {
    store.count_rerank_stalled_skip();
    return std::optional<RankAsk>();
  }
  RankAsk ask;
  TQ_ASSIGN_OR_RETURN(ask.page, build_rank_page(store, candidates, settings.rerank_depth, settings.sort_median_limit));
  TQ_ASSIGN_OR_RETURN(ask.passages, group_passages(store, query, ask.page));
  return std::optional<RankAsk>(std::move(ask));
}

namespace {

std::vector<RecallCandidate> ordered_page(const RankingSettings& settings, const std::string& query,
                                          const RankPage& page, const std::vector<float>& scores) {
  const std::vector<size_t> by_score = reranker_order(scores);
  std::vector<size_t> positions(by_score.size());
  // Inverts the order into a place per group: scores 0.2, 0.9, 0.5 give the order 1, 2, 0 and the
  // places 2, 0, 1.
  for (size_t place = 0; place < by_score.size(); ++place) positions[by_score[place]] = place;
  std::vector<size_t> order = fused_group_order(settings, page.groups, positions);
  if (settings.learned_ranker_on) {
    const std::vector<records::FeatureRow> rows = ranker_features(query, page, scores, positions);
    // The model's order replaces the fused one outright, so the pin and the bonuses are not
    // applied to it here. Without a model the fused order stands.
    if (settings.learned_ranker) order = records::ensemble_order(*settings.learned_ranker, rows);
  }
  return ranked_page(page, order);
}

}  // namespace

std::optional<std::vector<RecallCandidate>> finish_rank(const RankingSettings& settings, const std::string& query,
                                                        const RankAsk& ask,
                                                        const Result<std::vector<float>, std::string>& answer) {
  const std::optional<std::vector<float>> scores = group_scores(answer, ask.passages.size());
  // No counter is touched here, unlike in score_groups; the caller must count the failure.
  if (!scores) return std::nullopt;
  return ordered_page(settings, query, ask.page, *scores);
}

RankResult rank_candidates(RankingStore& store, const std::string& query,
                           const std::vector<RecallCandidate>& candidates) {
  TQ_ASSIGN_OR_RETURN(std::optional<RankAsk> ask, prepare_rank(store, query, candidates));
  if (!ask) return std::optional<std::vector<RecallCandidate>>();
  std::optional<std::vector<float>> scores = score_groups(store, query, ask->passages);
  if (!scores) return std::optional<std::vector<RecallCandidate>>();
  return std::optional<std::vector<RecallCandidate>>(ordered_page(store.ranking_settings(), query, ask->page, *scores));
}

}  // namespace tq::ranking
