/*
 * Runs the store side of one recall in passes that hand values to each other. The collect pass
 * searches once with the thread's rerank exchange recording, and the scoring pass answers each
 * recorded request. The pipeline section puts those answers into the exchange and searches again,
 * then applies the backlink bonus, dates later pieces, records the latency and drops hidden
 * partitions. The exchange and the ranking switch belong to the calling thread, so each store
 * section must start and finish on one thread. Guards restore both on every return, errors
 * included.
 */
#include "handlers/recall_pipeline.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "engine/filter_entry.h"
#include "engine/recall_dates.h"
#include "handlers/visibility.h"
#include "ingest/backlink_bonus.h"

namespace tq::handlers {
namespace {

using Clock = std::chrono::steady_clock;

// A negative reading becomes 0, since the cast to unsigned would otherwise turn it into a huge
// duration.
uint64_t micros_since(Clock::time_point start) {
  const auto d = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  return d < 0 ? 0 : static_cast<uint64_t>(d);
}

// The thread's rerank exchange goes back to off however the section ends.
struct ExchangeOffAtExit {
  ~ExchangeOffAtExit() { engine::rerank_exchange_clear(); }
};

// The hook's recall runs without the ranking pass; the thread's switch is
// put back as it was.
class RankingOffWhile {
 public:
  // With `on` false neither the constructor nor the destructor touches the switch. With it true,
  // the value found is kept, so a switch that was already off stays off afterwards.
  explicit RankingOffWhile(bool on) : on_(on), previous_(on ? engine::set_ranking_off() : false) {}
  ~RankingOffWhile() {
    if (on_) engine::restore_ranking_off(previous_);
  }
  // A copy would restore the switch a second time, at a moment of its own.
  RankingOffWhile(const RankingOffWhile&) = delete;
  RankingOffWhile& operator=(const RankingOffWhile&) = delete;

 private:
  bool on_;
  bool previous_;
};

// With `hide` false the partition lookup is skipped and the empty set counts as success, so such a
// call can't fail here.
EngineResult<std::set<ObjectKey>> hidden_for(const CallContext& call, const engine::Store& store, bool hide) {
  if (!hide) return std::set<ObjectKey>{};
  return hidden_partition_set(call, store, true);
}

// Both searches build their options here, so the collect pass and the pipeline search differ only
// through the hidden set and the store's state.
engine::RecallOptions options_for(const RecallSearch& search, std::set<ObjectKey> hidden) {
  engine::RecallOptions options;
  options.as_of = search.as_of;
  options.hidden_partitions = std::move(hidden);
  options.collapse_sources = search.collapse_sources;
  options.dedupe_identical = search.dedupe_identical;
  return options;
}

// The bonus works on scores, higher better; the pipeline's order is turned
// into reciprocal ranks (the fusion's k of 60), so candidates the bonus
// does not touch keep their order and a raised note moves up as one more
// fused signal would move it.
std::vector<engine::RecallCandidate> with_backlink_bonus(const engine::Store& store,
                                                         std::vector<engine::RecallCandidate> candidates,
                                                         uint64_t k, float weight) {
  std::vector<ingest::BacklinkCandidate> scored;
  scored.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const engine::RecallCandidate& c = candidates[i];
    ingest::BacklinkCandidate b;
    if (c.provenance) {
      b.connector_id = c.provenance->connector_id;
      b.source_path = c.provenance->source_uri;
    }
    // Position 0 scores 1/60 (about 0.0167), position 1 scores 1/61 (about 0.0164), so scores fall
    // strictly with rank.
    b.score = 1.0f / (60.0f + static_cast<float>(i));
    // The index survives the reordering and leads back to the full candidate.
    b.origin = i;
    scored.push_back(std::move(b));
  }
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(k, std::numeric_limits<size_t>::max()));
  std::vector<engine::RecallCandidate> out;
  for (const ingest::BacklinkCandidate& b : ingest::backlink_bonus(store.dir(), std::move(scored), wanted, weight)) {
    // The candidate is moved out, so the bonus must return each origin at most once; a repeat
    // would yield an emptied candidate.
    out.push_back(std::move(candidates[b.origin]));
  }
  return out;
}

// The content day of each later piece whose own text and tags carry no
// date: its memory's first piece may carry one.
std::map<ObjectKey, int64_t> later_piece_days(const engine::Store& store,
                                              const std::vector<engine::RecallCandidate>& candidates) {
  std::map<ObjectKey, int64_t> days;
  for (const engine::RecallCandidate& c : candidates) {
    if (!c.piece || c.piece->index == 0) continue;
    if (engine::parse_bracketed_date(c.text) || engine::source_date_from_tags(c.tags)) continue;
    // A piece whose memory gives no day gets no entry, so a missing key means no day was found,
    // not day 0.
    if (std::optional<int64_t> day = store.memory_day(c.key, c.text, c.tags, nullptr)) days[c.key] = *day;
  }
  return days;
}

// 1234 µs gives "1.23". The buffer fits the largest input: 17 digits, the point, two decimals and
// the terminator.
std::string millis(uint64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(us) / 1000.0);
  return text;
}

std::string timings_line(const engine::Store& store, const engine::RecallTimings& t,
                         std::chrono::nanoseconds lock_wait) {
  // Whole microseconds are kept, so a wait of 1500 ns counts as 1 µs and prints as "0.00".
  const auto wait_us = static_cast<uint64_t>(std::max<int64_t>(0, lock_wait.count() / 1000));
  return "recall timings: lock_wait_ms=" + millis(wait_us) + " embed_ms=" + millis(t.lead_value) +
         " vector_ms=" + millis(t.vector_us) + " fts_ms=" + millis(t.text_us) +
         " distance_for_ms=" + millis(t.precise_us) + " fuse_ms=" + millis(t.fuse_us) +
         " expand_ms=" + millis(t.load_us) + " pages=" + std::to_string(t.passes) +
         " live=" + std::to_string(store.key_index().live_count());
}

}  // namespace

// A rerank depth of 0 gives null even with a model loaded. The shared pointer keeps the model
// alive while the caller scores after letting go of the store.
std::shared_ptr<models::RerankModel> active_reranker(const engine::Store& store) {
  const ranking::RankingSettings& settings = store.recall_settings().ranking;
  if (!settings.reranker || settings.rerank_depth == 0) return nullptr;
  return settings.reranker;
}

uint64_t recall_candidate_count(uint64_t k, float backlink_weight) {
  // Written as a negation so that a NaN weight also counts as off, matching the `weight > 0.0f`
  // test in the pipeline section.
  if (!(backlink_weight > 0.0f)) return k;
  // Tripling would wrap around above this bound, so the count saturates instead. An ordinary k of
  // 5 gives 15.
  if (k > std::numeric_limits<uint64_t>::max() / 3) return std::numeric_limits<uint64_t>::max();
  return 3 * k;
}

EngineResult<std::vector<engine::RerankRequest>> collect_rerank_requests(const CallContext& call,
                                                                        const engine::Store& store,
                                                                        const RecallSearch& search,
                                                                        uint64_t candidate_count) {
  ExchangeOffAtExit off;
  // Recording has to be on before the search, because the requests are noted while the search
  // runs.
  engine::rerank_exchange_record();
  auto hidden = hidden_for(call, store, search.hide_partitions);
  if (!hidden.ok()) return make_err(std::move(hidden).error());
  // Only the requests matter; the candidates and any failure are the
  // pipeline section's to find again.
  (void)store.recall(search.query, search.vector, candidate_count, search.filter,
                     options_for(search, std::move(hidden).value()));
  // The requests are taken into the return value before the guard's destructor clears the
  // exchange.
  return engine::rerank_exchange_take();
}

std::vector<engine::RerankReplay> score_rerank_requests(models::RerankModel& reranker,
                                                       std::vector<engine::RerankRequest> requests) {
  std::vector<engine::RerankReplay> scored;
  scored.reserve(requests.size());
  for (engine::RerankRequest& request : requests) {
    engine::RerankReplay answer;
    // Scoring reads the query and passages before they are moved into the answer, where they stay
    // beside the result to identify the request it belongs to.
    answer.result = reranker.score(request.query, request.passages);
    answer.query = std::move(request.query);
    answer.passages = std::move(request.passages);
    scored.push_back(std::move(answer));
  }
  return scored;
}

EngineResult<PipelineOutput> run_recall_pipeline(const CallContext& call, const engine::Store& store,
                                                 const RecallSearch& search,
                                                 std::vector<engine::RerankReplay> scored, bool hook,
                                                 const RecallClock& clock) {
  RankingOffWhile ranking_off(hook);
  ExchangeOffAtExit off;
  // The answers must be in place before the search below, whose ranking pass looks for them.
  engine::rerank_exchange_replay(std::move(scored));
  // The reranker ran outside the store, so its time is added to the store's figures here.
  store.add_rerank_us(clock.scoring_us);
  // Starts this thread's figures afresh with the embedding time; they are taken again once the
  // search is done.
  engine::recall_scratch_reset(clock.embed_us);

  const float weight = ingest::backlink_signal_weight();
  // With the bonus on and k at 5, the search returns up to 15 candidates and the bonus step cuts
  // them to 5.
  const uint64_t count = recall_candidate_count(search.k, weight);
  auto hidden = hidden_for(call, store, search.hide_partitions);
  if (!hidden.ok()) return make_err(std::move(hidden).error());

  PipelineOutput out;
  const auto recall_started = Clock::now();
  auto recalled = store.recall(search.query, search.vector, count, search.filter,
                               options_for(search, std::move(hidden).value()));
  out.store_recall_us = micros_since(recall_started);
  // A failed search leaves here, before any latency sample is recorded.
  if (!recalled.ok()) return make_err(std::move(recalled).error());
  out.collapsed_chunks = recalled.value().collapsed_chunks;
  out.candidates = std::move(recalled.value().candidates);
  if (weight > 0.0f) out.candidates = with_backlink_bonus(store, std::move(out.candidates), search.k, weight);
  out.piece_days = later_piece_days(store, out.candidates);

  out.timings = engine::recall_scratch_take();
  // The total runs from the call's start, so it includes the embedding and scoring done before
  // this section.
  store.record_recall_latency(clock.lock_wait, out.timings, Clock::now() - clock.started);
  if (call.server().diagnostics) call.diag(timings_line(store, out.timings, clock.lock_wait));

  if (search.hide_partitions) {
    // Built again: whatever path a candidate took into the list, a hidden
    // partition's memory never reaches the hits.
    auto again = hidden_partition_set(call, store, true);
    // If the set can't be rebuilt the whole call fails, rather than returning hits that skipped
    // this check.
    if (!again.ok()) return make_err(std::move(again).error());
    out.hidden_partitions = std::move(again).value();
    // This comes after the cut to k and nothing refills the list, so removing one of 5 candidates
    // leaves 4.
    std::erase_if(out.candidates, [&](const engine::RecallCandidate& c) {
      return out.hidden_partitions.contains(c.partition_id);
    });
  }
  return out;
}

}  // namespace tq::handlers
