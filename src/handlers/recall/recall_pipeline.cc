/*
 * Runs a recall in four steps: gather a draft from the store, score its passages, finish the
 * ranking, then close the call with counters, timings and, where needed, a second gathering. The
 * first and last steps take the store; scoring and finishing work on the SearchSection alone,
 * which carries everything they need. run_recall_pipeline chains all four and can reuse an answer
 * scored beforehand. The hidden partitions found in the first step travel along to the last, so
 * both gatherings and the final removal use the same set.
 */
#include "handlers/recall/recall_pipeline.h"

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

// A negative span is turned into 0 before the cast, which would otherwise make it a huge unsigned
// number.
uint64_t micros_since(Clock::time_point start) {
  const auto d = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  return d < 0 ? 0 : static_cast<uint64_t>(d);
}

// Without hiding, the set is empty and no partition is looked up; with it, archived partitions are
// included. An error stops the search, because going on with an empty set would show hidden
// partitions.
EngineResult<std::set<ObjectKey>> hidden_for(const CallContext& call, const engine::Store& store, bool hide) {
  if (!hide) return std::set<ObjectKey>{};
  return hidden_partition_set(call, store, true);
}

// The rank flag is passed apart from the search because the same search may be gathered twice,
// with ranking and then without.
engine::RecallOptions options_for(const RecallSearch& search, std::set<ObjectKey> hidden, bool rank) {
  engine::RecallOptions options;
  options.rank = rank;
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
std::vector<engine::RecallCandidate> with_backlink_bonus(const std::filesystem::path& store_dir,
                                                         std::vector<engine::RecallCandidate> candidates,
                                                         uint64_t k, float weight) {
  std::vector<ingest::BacklinkCandidate> scored;
  scored.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const engine::RecallCandidate& c = candidates[i];
    ingest::BacklinkCandidate b;
    // Without provenance the connector and path stay empty, but the candidate is still scored so
    // that it keeps its place in the list.
    if (c.provenance) {
      b.connector_id = c.provenance->connector_id;
      b.source_path = c.provenance->source_uri;
    }
    // Position 0 scores 1/60 (about 0.0167) and position 1 scores 1/61 (about 0.0164): strictly
    // falling, with small gaps that a bonus can bridge.
    b.score = 1.0f / (60.0f + static_cast<float>(i));
    // The index leads back from a reordered entry to its full candidate. Candidates are moved out
    // through it below, so an origin must not come back twice.
    b.origin = i;
    scored.push_back(std::move(b));
  }
  // Clamps k to what size_t can hold, which matters where size_t is narrower than 64 bits.
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(k, std::numeric_limits<size_t>::max()));
  std::vector<engine::RecallCandidate> out;
  for (const ingest::BacklinkCandidate& b : ingest::backlink_bonus(store_dir, std::move(scored), wanted, weight)) {
    out.push_back(std::move(candidates[b.origin]));
  }
  return out;
}

// Microseconds to milliseconds with two decimals: 1534 becomes "1.53".
std::string millis(uint64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(us) / 1000.0);
  return text;
}

std::string timings_line(uint64_t live_count, const engine::RecallTimings& t, std::chrono::nanoseconds lock_wait) {
  // Nanoseconds to whole microseconds, with a negative wait shown as 0: 2,500,000 ns becomes 2500
  // and prints as "2.50".
  const auto wait_us = static_cast<uint64_t>(std::max<int64_t>(0, lock_wait.count() / 1000));
  return "recall timings: lock_wait_ms=" + millis(wait_us) + " embed_ms=" + millis(t.lead_value) +
         " vector_ms=" + millis(t.vector_us) + " fts_ms=" + millis(t.text_us) +
         " distance_for_ms=" + millis(t.precise_us) + " fuse_ms=" + millis(t.fuse_us) +
         " expand_ms=" + millis(t.load_us) + " pages=" + std::to_string(t.passes) +
         " live=" + std::to_string(live_count);
}

// The store's output as the call's: the backlink bonus (which reads vault
// files, not the store), then every candidate of a hidden partition removed,
// whatever path it took into the list.
PipelineOutput shaped(engine::RecallOutput recalled, const std::filesystem::path& store_dir,
                      std::set<ObjectKey> hidden, uint64_t k) {
  PipelineOutput out;
  out.collapsed_chunks = recalled.collapsed_chunks;
  out.candidates = std::move(recalled.candidates);
  const float weight = ingest::backlink_signal_weight();
  // Skipped at weight 0, which leaves the order untouched; recall_candidate_count uses the same
  // test, so extra candidates are gathered only when the bonus will run.
  if (weight > 0.0f) out.candidates = with_backlink_bonus(store_dir, std::move(out.candidates), k, weight);
  out.piece_days = std::move(recalled.piece_days);
  out.timings = recalled.timings;
  out.hidden_partitions = std::move(hidden);
  if (!out.hidden_partitions.empty()) {
    std::erase_if(out.candidates, [&](const engine::RecallCandidate& c) {
      return out.hidden_partitions.contains(c.partition_id);
    });
  }
  return out;
}

}  // namespace

// Null means no rerank pass: either no model is set or the depth is 0. The returned shared pointer
// keeps the model alive after the caller has let go of the store.
std::shared_ptr<models::RerankModel> active_reranker(const engine::Store& store) {
  const ranking::RankingSettings settings = store.properties().ranking;
  if (!settings.reranker || settings.rerank_depth == 0) return nullptr;
  return settings.reranker;
}

uint64_t recall_candidate_count(uint64_t k, float backlink_weight) {
  // Written as a negated comparison so that a NaN weight also counts as no bonus.
  if (!(backlink_weight > 0.0f)) return k;
  // A positive weight triples the pool so that the bonus can lift notes from below the first k: k
  // = 10 gathers 30. Above a third of the maximum the result saturates, as 3 * k would wrap to a
  // small number.
  if (k > std::numeric_limits<uint64_t>::max() / 3) return std::numeric_limits<uint64_t>::max();
  return 3 * k;
}

// Copies the store folder, live count and hidden set into the section, so the scoring and
// finishing steps need no store.
EngineResult<SearchSection> run_search_section(const CallContext& call, const engine::Store& store,
                                               const RecallSearch& search, bool hook, uint64_t embed_us) {
  auto hidden = hidden_for(call, store, search.hide_partitions);
  if (!hidden.ok()) return make_err(std::move(hidden).error());
  SearchSection section;
  section.hidden_partitions = std::move(hidden).value();
  section.store_dir = store.dir();
  section.live_count = store.properties().live_entries;
  const uint64_t count = recall_candidate_count(search.k, ingest::backlink_signal_weight());
  const auto started = Clock::now();
  // A hook call gathers with ranking off, through the negated flag.
  auto drafted =
      store.recall_draft(search.query, search.vector, count, search.filter, options_for(search, section.hidden_partitions, !hook));
  section.store_recall_us = micros_since(started);
  if (!drafted.ok()) return make_err(std::move(drafted).error());
  section.draft = std::move(drafted).value();
  section.draft.timings.lead_value = embed_us;
  return section;
}

// No answer means that the draft asked for none. When it does ask, draft.ranking.reranker must be
// set, as it is dereferenced unchecked.
std::optional<RerankAnswer> score_search_section(const SearchSection& section) {
  const engine::RecallDraft& draft = section.draft;
  if (!draft.ask) return std::nullopt;
  return draft.ranking.reranker->score(draft.query, draft.ask->passages);
}

FinishedSearch finish_search_section(SearchSection section, const RerankAnswer* answer, uint64_t k) {
  FinishedSearch finished;
  // The timings are copied before the draft is moved into finish_recall; close_search_section
  // needs them if it has to gather again.
  finished.first_timings = section.draft.timings;
  engine::RecallFinish recalled = engine::finish_recall(std::move(section.draft), answer);
  finished.rerank_failed = recalled.rerank_failed;
  // An absent output is the signal for a second gathering in close_search_section. The hidden set
  // is copied here and moved only afterwards, since that gathering needs it too.
  if (recalled.output) {
    finished.output = shaped(std::move(*recalled.output), section.store_dir, section.hidden_partitions, k);
    finished.output->store_recall_us = section.store_recall_us;
  }
  finished.hidden_partitions = std::move(section.hidden_partitions);
  finished.store_dir = std::move(section.store_dir);
  finished.live_count = section.live_count;
  return finished;
}

EngineResult<PipelineOutput> close_search_section(const CallContext& call, const engine::Store& store,
                                                  const RecallSearch& search, FinishedSearch finished,
                                                  const RecallClock& clock) {
  // The counters are updated before anything below can return an error, so a failed second
  // gathering still leaves the scoring time and the failure recorded.
  store.rerank_counters().add_micros(clock.scoring_us);
  if (finished.rerank_failed) store.rerank_counters().count_error();
  if (!finished.output) {
    // The declined pass's order comes from a gathering without it.
    const uint64_t count = recall_candidate_count(search.k, ingest::backlink_signal_weight());
    const auto started = Clock::now();
    // Gathers again with ranking off but the same filter, count and hidden set. The first pass's
    // timings are merged in so that its work still shows, while store_recall_us covers this second
    // gathering only.
    auto again = store.recall(search.query, search.vector, count, search.filter,
                              options_for(search, finished.hidden_partitions, false));
    const uint64_t again_us = micros_since(started);
    if (!again.ok()) return make_err(std::move(again).error());
    again.value().timings = engine::add_timings(finished.first_timings, again.value().timings);
    finished.output = shaped(std::move(again).value(), finished.store_dir, finished.hidden_partitions, search.k);
    finished.output->store_recall_us = again_us;
  }
  PipelineOutput out = std::move(*finished.output);
  // Set last, so that both paths report the caller's embedding time whatever the timings held
  // before. It must precede the latency record and the diagnostics line, which both read these
  // timings.
  out.timings.lead_value = clock.embed_us;
  store.latency().record_recall(clock.lock_wait, out.timings, Clock::now() - clock.started);
  if (call.server().diagnostics) call.diag(timings_line(finished.live_count, out.timings, clock.lock_wait));
  return out;
}

// Does the whole search under one hold of the store; scored may be null.
EngineResult<PipelineOutput> run_recall_pipeline(const CallContext& call, const engine::Store& store,
                                                 const RecallSearch& search, bool hook, const RecallClock& clock,
                                                 const ScoredRequest* scored) {
  auto section = run_search_section(call, store, search, hook, clock.embed_us);
  if (!section.ok()) return make_err(std::move(section).error());
  const engine::RecallDraft& draft = section.value().draft;
  std::optional<RerankAnswer> answer;
  // Scores belong to exact passages in an exact order. If the store changed after they were
  // computed, the new draft's passages differ and the old answer is dropped in favour of scoring
  // here.
  if (draft.ask && scored && scored->query == draft.query && scored->passages == draft.ask->passages) {
    answer = scored->answer;
  } else if (draft.ask) {
    const auto started = Clock::now();
    answer = score_search_section(section.value());
    // This time is not part of clock.scoring_us, which close_search_section adds by itself, so it
    // is counted here.
    store.rerank_counters().add_micros(micros_since(started));
  }
  // The section is moved away here, so the draft reference taken above must not be used after this
  // call.
  FinishedSearch finished =
      finish_search_section(std::move(section).value(), answer ? &*answer : nullptr, search.k);
  return close_search_section(call, store, search, std::move(finished), clock);
}

}  // namespace tq::handlers
