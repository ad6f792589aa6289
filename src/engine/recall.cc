// Store::recall_draft: gathering candidates from the two search legs,
// admitting the live, visible, unsuperseded ones (only those the cut to k
// can take, when nothing but that cut reads them), folding and collapsing,
// ordering them by distance, the ranking pass's request, and the days the
// date slot may ask for; Store::recall, the same finished in place; plus the
// filtered gatherings (full and selective) and the memory day.
#include <algorithm>
#include <functional>
#include <limits>

#include "base/time.h"
#include "engine/recall_dates.h"
#include "engine/recall_order.h"
#include "engine/store.h"
#include "engine/store_ranking_view.h"
#include "ranking/float_order.h"
#include "ranking/rank_pass.h"
#include "store/vector_bridge.h"

namespace tq::engine {
namespace {

constexpr int64_t kMillisPerDay = 86'400'000;
constexpr std::string_view kNoFilterIndex = "the filter index was not built at open";

// The division tests for overflow before multiplying, so an oversized product becomes the largest
// value instead of wrapping to a small pool.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

// The pool of a recall's first round (the vector search's k, and how far
// its text hits are ordered) in a store of `live` memories.
uint64_t first_round_pool(uint64_t live, uint64_t k, bool filtered) {
  // With 1000 live memories, k = 30 gives 60 unfiltered and 120 filtered, while k = 10 gives the
  // floor of 50 either way. A store of 30 memories gives 30, and an empty one gives 1, so later
  // multiplication can still grow the pool.
  return std::min(std::max<uint64_t>(live, 1),
                  std::max<uint64_t>(50, saturating_mul(filtered ? 4 : 2, std::max<uint64_t>(k, 1))));
}

// The key index can hold entries marked deleted, so finding the key is not enough.
bool live_in(const store::KeyIndex& index, const ObjectKey& key) {
  const std::optional<store::IndexEntry> entry = index.get(key);
  return entry && !entry->deleted;
}

// What recall never shows: unreviewed inferred saves, memories that a live
// memory supersedes, and memories of hidden partitions.
bool admitted(const MemoryObject& object, const store::KeyIndex& index, const std::set<ObjectKey>& hidden) {
  if (object.deleted || object.pending) return false;
  // Only an incoming supersedes edge from a live memory hides this one; once the superseding
  // memory is deleted, this one can be admitted again.
  for (const MemoryEdge& edge : object.edges) {
    if (edge.direction == ranking::EdgeDirection::In && edge.relation_type == kSupersedes &&
        live_in(index, edge.key))
      return false;
  }
  return !hidden.contains(object.partition_id);
}

EngineResult<std::optional<MemoryObject>> timed_load(const Store& store, const ObjectKey& key, RecallTimings& timings) {
  const uint64_t t0 = base::steady_now_us();
  auto loaded = store.load_object(key);
  // Added before the result is looked at, so failed loads count towards the time too.
  timings.load_us += base::steady_now_us() - t0;
  return loaded;
}

// The hit's memory as a candidate; none when recall does not admit it.
EngineResult<std::optional<RecallCandidate>> admitted_candidate(const Store& store, const store::KeyIndex& index,
                                                                const VectorHit& hit, const TextHits& text_ranks,
                                                                const std::set<ObjectKey>& hidden,
                                                                RecallTimings& timings) {
  TQ_ASSIGN_OR_RETURN(std::optional<MemoryObject> object, timed_load(store, hit.key, timings));
  if (!object || !admitted(*object, index, hidden)) return std::optional<RecallCandidate>();
  return std::optional<RecallCandidate>(candidate_from_object(*object, hit.distance, text_ranks));
}

// A round's candidates in fused order that `load` reads and admits (none:
// not admitted): every one, or with `cut` only those the unranked cut to
// that k can take, so that the rest are never read.
using LoadAdmitted = std::function<EngineResult<std::optional<RecallCandidate>>(const VectorHit&)>;
EngineResult<std::vector<RecallCandidate>> admitted_of_round(const std::vector<VectorHit>& fused,
                                                             const TextHits& text_ranks, std::optional<uint64_t> cut,
                                                             const LoadAdmitted& load) {
  std::vector<RecallCandidate> out;
  // Without a cut each hit is loaded, and the admitted ones keep the fused order. The first failed
  // load ends the round with its error.
  if (!cut) {
    for (const VectorHit& hit : fused) {
      TQ_ASSIGN_OR_RETURN(std::optional<RecallCandidate> c, load(hit));
      if (c) out.push_back(std::move(*c));
    }
    return out;
  }
  std::vector<ranking::CutPlace> places;
  places.reserve(fused.size());
  // Rank 0 stands for a hit the word search did not find, since real ranks start at 1.
  for (const VectorHit& hit : fused) places.push_back({hit.distance, text_ranks.rank_of(hit.key).value_or(0)});
  std::vector<std::optional<RecallCandidate>> loaded(fused.size());
  TQ_ASSIGN_OR_RETURN(const std::vector<size_t> taken,
                      ranking::admitted_the_cut_takes(places, static_cast<size_t>(std::min<uint64_t>(*cut, SIZE_MAX)),
                                                      [&](size_t i) -> EngineResult<bool> {
                                                        // The loaded candidate is kept in its hit's slot, so
                                                        // a place the cut takes is moved out below without
                                                        // reading the record again. The return value tells
                                                        // the cut whether the hit was admitted at all.
                                                        TQ_ASSIGN_OR_RETURN(loaded[i], load(fused[i]));
                                                        return loaded[i].has_value();
                                                      }));
  out.reserve(taken.size());
  for (size_t i : taken) out.push_back(std::move(*loaded[i]));
  return out;
}

// How many results a gathered list stands for.
uint64_t result_count(const std::vector<RecallCandidate>& list, bool collapse_sources) {
  // With collapsing, several candidates from one source count once, so the pool grows until there
  // are k distinct sources and not merely k pieces.
  return collapse_sources ? count_distinct_sources(list) : list.size();
}

// The pool grows while too few candidates survive; folding that already had
// k raw candidates stops at 50 x k. Returns none to stop.
std::optional<uint64_t> grown_pool(uint64_t n, uint64_t factor, uint64_t k, bool dedupe, size_t before_folding,
                                   uint64_t ceiling) {
  const uint64_t limit = saturating_mul(50, std::max<uint64_t>(k, 1));
  uint64_t next;
  // Enough candidates before folding means that identical passages caused the shortage, and growth
  // is then bounded. With k = 10, factor 4 and n = 50, the pool goes to 200, then to 500 instead
  // of 800, and then stops. With fewer than k raw candidates only the ceiling bounds it.
  if (dedupe && before_folding >= k) {
    if (n >= limit) return std::nullopt;
    next = std::min(saturating_mul(factor, n), limit);
  } else {
    next = saturating_mul(factor, n);
  }
  return std::min(next, ceiling);
}

using Ordered = OrderedCandidates;

// Whether the first stage's order depends on ranking: the bonuses it weighs
// only when the ranking pass will not.
bool bonuses_weighed(const ranking::RankingSettings& weights) {
  return weights.user_bonus > 0.0f || weights.direct_bonus > 0.0f || weights.injection_demotion > 0.0f;
}

// Whether the date slot may ask for a day: the query names a time (which
// it does whatever today is).
bool slot_may_ask(const RecallDraft& draft) {
  return draft.slot.enabled && draft.k >= 5 &&
         parse_relative_date_phrase(draft.query, base::CivilDate{2000, 1, 1}).has_value();
}

// Ordering without the ranking pass: the cut to k keeping the nearest, then
// nearest first.
Ordered order_unranked(const std::vector<RecallCandidate>& list, uint64_t k, bool collapse_sources) {
  Ordered out;
  if (collapse_sources) {
    // The pool keeps the collapsed candidates from before the cut to k, and recall_draft notes
    // days for it as well as for the result. The result is cut from the original list, not from
    // this pool.
    out.pool = collapse_source_chunks(list).candidates;
    CollapsedList taken = collapse_and_take_nearest(list, static_cast<size_t>(k));
    out.result = std::move(taken.candidates);
    out.collapsed = taken.collapsed;
  } else {
    out.pool = list;
    out.result = ranking::take_with_nearest(list, static_cast<size_t>(k));
  }
  order_by_distance(out.result);
  return out;
}

}  // namespace

EngineResult<uint64_t> Store::filter_index_count(const RecallFilter& filter,
                                                 const std::set<ObjectKey>& hidden) const {
  // Fails when there is no index, because a count of 0 would read as a filter that nothing
  // matches.
  if (!derived_.filter_index) return make_err(EngineError::recovery_required(std::string(kNoFilterIndex)));
  // The listing's counts answer some filters directly; the rest need the walk below, whose cost
  // grows with the whole index.
  if (std::optional<uint64_t> counted = derived_.listing.count(filter, hidden)) return *counted;
  uint64_t count = 0;
  for (const auto& [key, entry] : *derived_.filter_index) {
    if (hidden.contains(entry.partition_id)) continue;
    count += filter.matches(entry) ? 1 : 0;
  }
  return count;
}

EngineResult<std::vector<RecallCandidate>> Store::filter_candidates(const std::vector<VectorHit>& scored,
                                                                    const TextHits& text_ranks,
                                                                    const RecallFilter& filter,
                                                                    const std::set<ObjectKey>& hidden,
                                                                    std::optional<uint64_t> cut,
                                                                    RecallTimings& timings) const {
  // Gives an empty list where filter_index_count gives an error; recall_draft has already refused
  // a filtered recall without the index before it gathers.
  if (!derived_.filter_index || derived_.filter_index->empty()) return std::vector<RecallCandidate>{};
  // The filter index answers the filter before any record is read.
  std::vector<VectorHit> passing;
  passing.reserve(scored.size());
  for (const VectorHit& hit : scored) {
    auto it = derived_.filter_index->find(hit.key);
    // A hit with no filter entry is dropped, as its fields cannot be tested.
    if (it != derived_.filter_index->end() && filter.matches(it->second)) passing.push_back(hit);
  }
  return admitted_of_round(passing, text_ranks, cut, [&](const VectorHit& hit) {
    return admitted_candidate(*this, key_index_, hit, text_ranks, hidden, timings);
  });
}

EngineResult<std::vector<RecallCandidate>> Store::recall_full(std::span<const float> embedding, uint64_t k,
                                                              const RecallFilter& filter, bool collapse_sources,
                                                              bool dedupe_identical, const std::set<ObjectKey>& hidden,
                                                              const TextHits& text_hits, bool will_rank,
                                                              bool cut_alone, const std::vector<VectorHit>* first_hits,
                                                              RecallTimings& timings) const {
  // An empty cut makes filter_candidates load each hit that passes the filter, which ranking,
  // folding, collapsing or the date slot needs.
  const std::optional<uint64_t> cut = cut_alone ? std::optional<uint64_t>(k) : std::nullopt;
  const uint64_t live = std::max<uint64_t>(key_index_.live_count(), 1);
  uint64_t n = first_round_pool(live, k, true);
  // The caller's vector hits serve the first round only. recall_draft searched them with the same
  // first_round_pool size, so the first round need not search again; a larger pool needs a search
  // of its own.
  const std::vector<VectorHit>* given = first_hits;
  for (;;) {
    TQ_ASSIGN_OR_RETURN(CandidateRound round,
                        vector_candidates(embedding, text_hits, n, will_rank, given, timings));
    given = nullptr;
    TQ_ASSIGN_OR_RETURN(std::vector<RecallCandidate> list,
                        filter_candidates(round.candidates, text_hits, filter, hidden, cut, timings));
    // Taken before folding so that grown_pool can tell a shortage made by folding from one made by
    // too few admitted hits.
    const size_t before_folding = list.size();
    if (dedupe_identical) list = fold_identical_passages(std::move(list));
    // Stops when the pool covers the live memories, when k results survive, or when the round
    // reports itself exhausted. Otherwise the next round gathers its list afresh from a larger
    // pool: with k = 10 in a large store, n goes 50, 200, 800 while folding is off.
    if (n >= live || result_count(list, collapse_sources) >= k || round.exhausted) return list;
    const std::optional<uint64_t> next = grown_pool(n, 4, k, dedupe_identical, before_folding, live);
    if (!next) return list;
    n = *next;
  }
}

EngineResult<std::vector<RecallCandidate>> Store::recall_selective(
    std::span<const float> embedding, uint64_t k, const std::vector<ObjectKey>& selected, const RecallFilter& filter,
    bool collapse_sources, bool dedupe_identical, const std::set<ObjectKey>& hidden,
    const TextHits& text_hits, bool will_rank, bool cut_alone, RecallTimings& timings) const {
  // Word hits outside the selection are removed first, so they take up no room in the pool.
  const TextHits restricted = text_hits.restricted_to(selected);
  const std::optional<uint64_t> cut = cut_alone ? std::optional<uint64_t>(k) : std::nullopt;

  const uint64_t t0 = base::steady_now_us();
  // With no embedding the vector leg is simply empty and the selection is searched by words alone.
  auto approximate = embedding.empty() ? vector::VectorResult<std::vector<VectorHit>>(std::vector<VectorHit>{})
                                        : sidecar_.score_keys(embedding, selected);
  timings.vector_us += base::steady_now_us() - t0;
  timings.selected_keys = static_cast<uint32_t>(std::min<size_t>(selected.size(), UINT32_MAX));
  if (!approximate.ok()) return make_err(store::engine_error_from(approximate.error()));
  const std::vector<VectorHit>& by_score = approximate.value();

  const uint64_t h = by_score.size();
  // The selection counts too, because by_score may be shorter, or empty without an embedding,
  // while the word hits still have keys to offer. The floor of 1 keeps n above zero.
  const uint64_t total = std::max<uint64_t>(std::max<uint64_t>(h, selected.size()), 1);
  const uint64_t kk = std::max<uint64_t>(k, 1);
  // For 600 selected keys and k = 20 the pool starts at 80 and can grow to 320 and then to 600,
  // where it stops.
  uint64_t n = std::min(total, std::max<uint64_t>(50, saturating_mul(4, kk)));
  std::vector<VectorHit> precise;
  // How far into by_score the second scoring has gone. The scored hits are kept between rounds, so
  // growing from 80 to 320 scores only the 240 new keys.
  uint64_t scored_upto = 0;
  const store::IndexEmbeddingRecords records(dir_, key_index_, dictionaries_, file_system(), store::ReadPath::kMapped);
  std::vector<RecallCandidate> list;
  for (;;) {
    const uint64_t round_start = base::steady_now_us();
    const uint64_t s = std::min(h, n);
    uint64_t round_vector_us = 0;
    if (scored_upto < s) {
      std::vector<ObjectKey> batch;
      batch.reserve(static_cast<size_t>(s - scored_upto));
      for (uint64_t i = scored_upto; i < s; ++i) batch.push_back(by_score[static_cast<size_t>(i)].key);
      const uint64_t v0 = base::steady_now_us();
      std::vector<VectorHit> exact = sidecar_.score_filtered(records, embedding, batch, batch.size());
      round_vector_us = base::steady_now_us() - v0;
      precise.insert(precise.end(), exact.begin(), exact.end());
      // The whole list is sorted again, since a newly scored key may be nearer than earlier ones.
      // Comparing integer keys keeps this a valid strict ordering whatever floats come in, and
      // ties go by key so that equal distances have a fixed order.
      std::sort(precise.begin(), precise.end(), [](const VectorHit& a, const VectorHit& b) {
        const int32_t da = ranking::total_order_key(a.distance), db = ranking::total_order_key(b.distance);
        if (da != db) return da < db;
        return a.key < b.key;
      });
      scored_upto = s;
    }
    // Up to n word hits join the scored vector hits, so a memory found only by its words can enter
    // the round too.
    const size_t extra = static_cast<size_t>(std::min<uint64_t>(n, restricted.size()));
    TQ_ASSIGN_OR_RETURN(std::vector<VectorHit> fused,
                        score_candidate_keys(embedding, precise, restricted.first(extra), restricted,
                                             will_rank, round_start, round_vector_us, timings));
    TQ_ASSIGN_OR_RETURN(list, filter_candidates(fused, restricted, filter, hidden, cut, timings));
    const size_t before_folding = list.size();
    if (dedupe_identical) list = fold_identical_passages(std::move(list));
    // A short list is final once n reaches total, because the pool then covers the selection.
    // Until then a larger pool is tried, unless grown_pool declines.
    if (n < total && result_count(list, collapse_sources) < k) {
      const std::optional<uint64_t> next = grown_pool(n, 4, k, dedupe_identical, before_folding, total);
      if (!next) break;
      n = *next;
      continue;
    }
    break;
  }
  return list;
}

std::optional<int64_t> Store::memory_day(const ObjectKey& key, std::string_view text,
                                         const std::vector<std::string>& tags, uint64_t* budget) const {
  // The sources are tried from cheapest to dearest: a date in the text, a date in the tags, and
  // last the group's first piece, which needs records read.
  if (auto day = parse_bracketed_date(text)) return day;
  // Whole days since the epoch: 90,000,000 ms falls in day 1.
  if (auto ms = source_date_from_tags(tags)) return static_cast<int64_t>(*ms / kMillisPerDay);
  // The budget is charged only for the lookup that reads records, and is charged whether or not a
  // day is found. At zero the answer is none even if the first piece has a date; a null budget
  // sets no limit.
  if (budget) {
    if (*budget == 0) return std::nullopt;
    --*budget;
  }
  return first_piece_day(key);
}

std::optional<int64_t> Store::first_piece_day(const ObjectKey& key) const {
  const auto is_live_memory = [](const std::optional<store::IndexEntry>& e) {
    return e && !e->deleted && e->record_type == store::record_type::kMemory;
  };
  const std::optional<store::IndexEntry> entry = key_index_.get(key);
  if (!is_live_memory(entry)) return std::nullopt;
  // A failed read here gives no day instead of an error, so a missing date does not fail the
  // recall.
  auto record = read_record(*entry);
  if (!record.ok()) return std::nullopt;
  const store::DataBody* body = store::as_data(record->body);
  if (!body || !store::is_data_record_type(record->record_type)) return std::nullopt;
  const std::optional<MemoryGroupRef> group = decode_memory_group_section(body->sections);
  // The first piece has index 0 and no earlier piece to ask, so it gets none, as does a memory
  // without a group or one whose group shape counts no pieces.
  if (!group || group->index == 0 || decode_group_shape_section(body->sections).pieces == 0) return std::nullopt;

  std::optional<store::IndexEntry> first_entry;
  // With both indexes at hand the first piece is found without reading the records of the others:
  // the group index lists the members and the filter index tells each one's place.
  if (group_index_enabled_ && derived_.filter_index) {
    const auto& groups = derived_.group_index.groups();
    auto it = groups.find(group->group_id);
    if (it == groups.end()) return std::nullopt;
    for (const ObjectKey& piece : it->second) {
      auto filter = derived_.filter_index->find(piece);
      // The piece's own filter entry must confirm both the group and index 0; a member without an
      // entry is passed over.
      if (filter == derived_.filter_index->end() || !filter->second.memory_group ||
          filter->second.memory_group->group_id != group->group_id || filter->second.memory_group->index != 0)
        continue;
      // Liveness comes from the key index, so a deleted first piece is skipped and the search goes
      // on.
      const std::optional<store::IndexEntry> candidate = key_index_.get(piece);
      if (!is_live_memory(candidate)) continue;
      first_entry = candidate;
      break;
    }
  } else {
    // Without those indexes the key index is walked, and only live memories whose entry has this
    // one's lsn are read. An unreadable record among them ends the search with no day, while one
    // that is not a data record is passed over.
    for (const auto& [other, other_entry] : key_index_.entries()) {
      if (other == key || other_entry.deleted || other_entry.record_type != store::record_type::kMemory ||
          other_entry.lsn != entry->lsn)
        continue;
      auto other_record = read_record(other_entry);
      if (!other_record.ok()) return std::nullopt;
      const store::DataBody* other_body = store::as_data(other_record->body);
      if (!other_body) continue;
      const std::optional<MemoryGroupRef> other_group = decode_memory_group_section(other_body->sections);
      if (other_group && other_group->group_id == group->group_id && other_group->index == 0) {
        // The record is already in hand here, so the date is taken from it at once instead of
        // going through the read below.
        std::optional<std::string> first_text = decode_text_section(other_body->sections);
        return first_text ? parse_bracketed_date(*first_text) : std::nullopt;
      }
    }
  }
  // Empty when no live first piece turned up by either route.
  if (!first_entry) return std::nullopt;
  auto first_record = read_record(*first_entry);
  if (!first_record.ok()) return std::nullopt;
  const store::DataBody* first_body = store::as_data(first_record->body);
  if (!first_body) return std::nullopt;
  std::optional<std::string> first_text = decode_text_section(first_body->sections);
  return first_text ? parse_bracketed_date(*first_text) : std::nullopt;
}

EngineResult<RecallOutput> Store::recall(std::string_view query, std::span<const float> embedding, uint64_t k,
                                         const RecallFilter& filter, const RecallOptions& options,
                                         std::optional<TextHits> words) const {
  TQ_ASSIGN_OR_RETURN(RecallDraft draft, recall_draft(query, embedding, k, filter, options, std::move(words)));
  // The outer optional is empty when the draft asked for nothing, while the inner result carries
  // the reranker's scores or its failure. finish_recall is given null in the first case.
  std::optional<Result<std::vector<float>, std::string>> answer;
  if (draft.ask) {
    const uint64_t started = base::steady_now_us();
    answer = draft.ranking.reranker->score(draft.query, draft.ask->passages);
    rerank_.add_micros(base::steady_now_us() - started);
  }
  // Copied before the draft is moved away, for adding to a second run's timings.
  const RecallTimings first = draft.timings;
  RecallFinish finish = finish_recall(std::move(draft), answer ? &*answer : nullptr);
  if (finish.rerank_failed) rerank_.count_error();
  if (finish.output) return std::move(*finish.output);
  RecallOptions unranked = options;
  unranked.rank = false;
  // Runs when finishing produced no output. With rank off, recall_draft cannot build a request, so
  // this run does not call the reranker. The word hits went to the first draft, so they are
  // searched again here.
  TQ_ASSIGN_OR_RETURN(RecallOutput again, recall(query, embedding, k, filter, unranked));
  again.timings = add_timings(first, again.timings);
  return again;
}

TextHits Store::recall_word_leg(std::string_view query, uint64_t k, bool filtered) const {
  // first_round_pool raises a zero live count or k to 1 itself, so this reaches the same size as
  // the first round in recall_draft, and the hits can be passed to it as words.
  return search_words(query, first_round_pool(key_index_.live_count(), k, filtered));
}

EngineResult<RecallDraft> Store::recall_draft(std::string_view query, std::span<const float> embedding, uint64_t k,
                                              const RecallFilter& filter, const RecallOptions& options,
                                              std::optional<TextHits> words) const {
  RecallDraft draft;
  draft.query = std::string(query);
  draft.k = k;
  // A day given with the call wins over the configured override.
  draft.slot = DateSlotSettings{recall_.date_slot, options.as_of ? options.as_of : recall_.current_date_override};
  draft.ranking = recall_.ranking;
  RecallTimings& timings = draft.timings;
  const uint64_t live = std::max<uint64_t>(key_index_.live_count(), 1);
  const uint64_t kk = std::max<uint64_t>(k, 1);
  StoreRankingView view(*this, timings);
  // Ranking needs a configured reranker, a depth other than zero and the caller's consent; recall
  // turns off the last for its second run.
  const bool can_rank = recall_.ranking.reranker && recall_.ranking.rerank_depth != 0 && options.rank;
  // Without folding, collapsing or the date slot an unranked answer is the
  // cut to k alone: only the candidates it can take are read.
  const bool cut_alone = !options.collapse_sources && !options.dedupe_identical && !slot_may_ask(draft);
  const std::optional<uint64_t> cut = cut_alone ? std::optional<uint64_t>(k) : std::nullopt;

  // The pass's request for the pool; none when it declined before asking.
  const auto prepare = [&](const CollapsedList& pool) -> EngineStatus {
    // The pool is kept only with a request, so that finishing can match the scores to the very
    // candidates whose passages were sent.
    TQ_ASSIGN_OR_RETURN(draft.ask, ranking::prepare_rank(view, draft.query, pool.candidates));
    if (draft.ask) {
      draft.ranked_pool = pool.candidates;
      draft.ranked_collapsed = pool.collapsed;
    }
    return {};
  };

  if (filter.is_empty()) {
    uint64_t n = first_round_pool(live, kk, false);
    // Both searches run once. The word hits serve each round of the loop, the vector hits only the
    // first.
    TQ_ASSIGN_OR_RETURN(SearchResults search, search_both(embedding, n, query, timings, std::move(words)));
    const bool will_rank = can_rank;
    std::vector<RecallCandidate> list;
    const std::vector<VectorHit>* given = &search.vector_hits;
    for (;;) {
      TQ_ASSIGN_OR_RETURN(CandidateRound round,
                          vector_candidates(embedding, search.text_hits, n, will_rank, given, timings));
      given = nullptr;
      // The pass needs the admitted candidates beyond the nearest k, so the cut is applied only
      // when no pass will run.
      TQ_ASSIGN_OR_RETURN(list, admitted_of_round(round.candidates, search.text_hits, will_rank ? std::nullopt : cut,
                                                  [&](const VectorHit& hit) {
                                                    return admitted_candidate(*this, key_index_, hit, search.text_hits,
                                                                              options.hidden_partitions, timings);
                                                  }));
      const size_t before_folding = list.size();
      if (options.dedupe_identical) list = fold_identical_passages(std::move(list));
      // The same stopping rule as in recall_full, but with the pool doubling: for k = 10 in a
      // large store, 50, 100, 200.
      if (n >= live || result_count(list, options.collapse_sources) >= k || round.exhausted) break;
      const std::optional<uint64_t> next = grown_pool(n, 2, k, options.dedupe_identical, before_folding, live);
      if (!next) break;
      n = *next;
    }
    if (will_rank) {
      TQ_TRY(prepare(options.collapse_sources ? collapse_source_chunks(list) : CollapsedList{list, 0}));
    }
    // The unranked order is of the same list: without bonuses weighed by
    // the first stage the pass's declining changes nothing before it.
    draft.unranked = order_unranked(list, k, options.collapse_sources);
  } else {
    if (!derived_.filter_index) return make_err(EngineError::recovery_required(std::string(kNoFilterIndex)));
    const uint64_t max_keys = recall_.selective_recall_max_keys;
    std::optional<std::vector<ObjectKey>> selected;
    // A filter that the listing's counts answer and that passes more keys
    // than the cap is gathered over the whole store without walking the
    // filter index first (a partition's similar-memory check, each save).
    const std::optional<uint64_t> counted = derived_.listing.count(filter, options.hidden_partitions);
    // With a cap of 1000, a counted 1500 skips the walk and leaves the selection empty, which
    // means gathering over the whole store. A cap of 0 turns selection off altogether.
    if (max_keys != 0 && !(counted && *counted > max_keys)) {
      selected.emplace();
      for (const auto& [key, entry] : *derived_.filter_index) {
        if (options.hidden_partitions.contains(entry.partition_id) || !filter.matches(entry)) continue;
        // Checked only on a further match, so exactly max_keys matches still count as selective
        // and the next one abandons the selection. An empty but present selection is different:
        // nothing matches, and the selective path then has no keys to score.
        if (selected->size() >= max_keys) {
          selected.reset();
          break;
        }
        selected->push_back(key);
      }
    }
    const bool will_rank = recall_.rerank_filtered && can_rank;

    // The text hits and first vector hits are searched once; a gathering
    // that has to run again without ranking reuses them.
    TextHits text_hits;
    std::optional<SearchResults> search;
    if (selected) {
      // Sorted so that the selection does not depend on the index's order.
      std::sort(selected->begin(), selected->end());
      const uint64_t t0 = base::steady_now_us();
      // No pool size is passed, because recall_selective first narrows the hits to the selection;
      // a limit taken over the whole store could leave out selected keys.
      text_hits = words ? std::move(*words) : fts_.scored_hits(query, false);
      timings.text_us = base::steady_now_us() - t0;
    } else {
      const uint64_t n = first_round_pool(live, kk, true);
      // Here the word hits stay inside search and text_hits remains empty, so gather must take
      // them from the one that belongs to its path.
      TQ_ASSIGN_OR_RETURN(search, search_both(embedding, n, query, timings, std::move(words)));
    }
    const auto gather = [&](bool rank_flag) -> EngineResult<std::vector<RecallCandidate>> {
      // The cut is used only for a gathering without ranking, so the same lambda can load widely
      // for the pass and narrowly afterwards.
      if (selected)
        return recall_selective(embedding, k, *selected, filter, options.collapse_sources, options.dedupe_identical,
                                options.hidden_partitions, text_hits, rank_flag, cut_alone && !rank_flag, timings);
      return recall_full(embedding, k, filter, options.collapse_sources, options.dedupe_identical,
                         options.hidden_partitions, search->text_hits, rank_flag, cut_alone && !rank_flag,
                         &search->vector_hits, timings);
    };

    TQ_ASSIGN_OR_RETURN(std::vector<RecallCandidate> list, gather(will_rank));
    if (will_rank) {
      TQ_TRY(prepare(options.collapse_sources ? collapse_source_chunks(list) : CollapsedList{list, 0}));
    }
    // The order without the pass comes from a gathering without its flag;
    // the flag changes the gathering only where the first stage weighs
    // bonuses, and then only a declined pass needs that second gathering.
    const bool differs = will_rank && bonuses_weighed(recall_.ranking);
    // Three outcomes: without bonuses one list serves both orders; with bonuses and a declined
    // pass a second gathering supplies the unranked order; with bonuses and a request, unranked
    // stays empty, and recall gathers again if finishing then yields no output.
    if (!differs) {
      draft.unranked = order_unranked(list, k, options.collapse_sources);
    } else if (!draft.ask) {
      TQ_ASSIGN_OR_RETURN(list, gather(false));
      draft.unranked = order_unranked(list, k, options.collapse_sources);
    }
  }

  // The days finishing may ask for, read now while the store is held.
  const bool any_candidate = slot_may_ask(draft);
  // When the slot cannot ask, only later pieces of a split memory are looked up. Candidates dated
  // by their own text or tags are skipped in either case, the same order of preference as
  // memory_day.
  const auto note_days = [&](const std::vector<RecallCandidate>& list) {
    for (const RecallCandidate& c : list) {
      const bool later_piece = c.piece && c.piece->index != 0;
      if (!any_candidate && !later_piece) continue;
      if (parse_bracketed_date(c.text) || source_date_from_tags(c.tags)) continue;
      // The lists below can share candidates, so the check saves reading a key's records twice. A
      // lookup that found no day is stored as well and is not repeated.
      if (!draft.stored_days.contains(c.key)) draft.stored_days.emplace(c.key, first_piece_day(c.key));
    }
  };
  if (draft.ask) note_days(draft.ask->page.candidates);
  note_days(draft.ranked_pool);
  if (draft.unranked) {
    note_days(draft.unranked->result);
    note_days(draft.unranked->pool);
  }
  return draft;
}

}  // namespace tq::engine
