/*
 * Runs a recall on a store the caller holds and reduces its hits to a short list plus at most one
 * key to forget. find_similar_memories turns the recall's candidates into plain SimilarCandidate
 * values, and choose_similar_memories picks among them, reaching the store only through the
 * callback it is given. The word leg can run earlier in search_words_ahead, under a separate read
 * hold; words_still_current later hands those hits over only if the write count still matches.
 * Both searches must use the same left-out count, because similar_search_limit sizes them from it.
 */
#include "handlers/memory/similar_memories.h"

#include "base/time.h"
#include "engine/record_sections.h"
#include "handlers/result_helpers.h"
#include "store/record.h"

namespace tq::handlers {

// With two keys left out the recall asks for five hits, so three others remain even when both
// skipped keys come back.
size_t similar_search_limit(size_t left_out) { return left_out + 3; }

bool is_supersede_candidate(const std::string& new_text, const std::string& old_text, double relevance,
                            bool from_user) {
  return is_near_duplicate(new_text, old_text, relevance, from_user);
}

SimilarMemories choose_similar_memories(const std::string& new_text, const std::vector<SimilarCandidate>& hits,
                                        const std::set<std::string>& left_out, bool suggestion_off,
                                        std::optional<float> similar_min_relevance,
                                        const std::function<Result<bool, EngineError>(const std::string& key)>&
                                            outside_group) {
  std::vector<const SimilarCandidate*> kept;
  for (const SimilarCandidate& h : hits) {
    // Skipped before counting, so a key left out does not use up one of the three places.
    if (left_out.count(h.key)) continue;
    kept.push_back(&h);
    if (kept.size() == 3) break;
  }
  SimilarMemories out;
  // Looks at the kept hits before the minimum relevance applies: a near-duplicate at 0.92 can be
  // suggested although a minimum of 0.95 keeps it off the list.
  if (!suggestion_off) {
    for (const SimilarCandidate* h : kept) {
      const double relevance = relevance_of_distance(h->distance);
      if (!is_supersede_candidate(new_text, h->text, relevance, h->from_user)) continue;
      // Asked last because it reads a record; a refusal or an error moves on to the next kept hit.
      auto outside = outside_group(h->key);
      if (outside.ok() && outside.value()) {
        out.suggested_forget = h->key;
        break;
      }
    }
  }
  for (const SimilarCandidate* h : kept) {
    const double relevance = relevance_of_distance(h->distance);
    if (similar_min_relevance && relevance < static_cast<double>(*similar_min_relevance)) continue;
    out.similar.push_back(SimilarOut{h->key, h->text, relevance});
  }
  return out;
}

EngineResult<bool> is_group_piece(const engine::Store& store, const ObjectKey& key) {
  const std::optional<store::IndexEntry> entry = store.find_entry(key);
  // A missing, deleted or non-memory entry is answered as "not a piece" before any record is read,
  // not as an error.
  if (!entry || entry->deleted || entry->record_type != store::record_type::kMemory) return false;
  TQ_ASSIGN_OR_RETURN(store::Record record, store.read_record(*entry));
  const store::DataBody* body = store::as_data(record.body);
  if (!body) return false;
  return engine::decode_memory_group_section(body->sections).has_value();
}

EngineResult<SimilarSearch> find_similar_memories(const engine::Store& store, const std::string& text,
                                                  std::span<const float> query, const std::vector<ObjectKey>& left_out,
                                                  const ObjectKey& partition, bool inferred,
                                                  std::optional<float> similar_min_relevance,
                                                  const std::vector<std::string>& hidden_tags,
                                                  std::optional<engine::TextHits> words) {
  engine::RecallFilter filter;
  filter.partition = partition;
  filter.tags_none = hidden_tags;
  // Like recall, the check never waits for the reranker.
  engine::RecallOptions options;
  options.rank = false;
  auto recalled = store.recall(text, query, similar_search_limit(left_out.size()), filter, options, std::move(words));
  if (!recalled.ok()) return make_err(std::move(recalled).error());
  const engine::RecallTimings timings = recalled.value().timings;

  std::vector<SimilarCandidate> hits;
  for (const engine::RecallCandidate& c : recalled.value().candidates) {
    hits.push_back(SimilarCandidate{c.key.to_string(), c.text, c.distance, !c.provenance.has_value()});
  }
  std::set<std::string> skipped;
  for (const ObjectKey& key : left_out) skipped.insert(key.to_string());
  auto outside_group = [&store](const std::string& key_text) -> Result<bool, EngineError> {
    auto key = ObjectKey::parse(key_text);
    // A key text that does not parse counts as unconfirmed, so it is never suggested.
    if (!key) return false;
    auto piece = is_group_piece(store, *key);
    if (!piece.ok()) return make_err(std::move(piece).error());
    return !piece.value();
  };
  SimilarSearch out;
  out.found = choose_similar_memories(text, hits, skipped, inferred, similar_min_relevance, outside_group);
  out.vector_us = timings.vector_us;
  out.fts_us = timings.text_us;
  return out;
}

std::optional<WordsAhead> search_words_ahead(engine::SharedStore& shared, const std::string& text,
                                             size_t left_out) noexcept {
  try {
    // The guard lives until the return, so the write count stored beside the hits describes the
    // very state they were searched on.
    engine::StoreReadGuard held = shared.try_lock();
    if (!held) return std::nullopt;
    const uint64_t started = base::steady_now_us();
    // The check always names a partition: the filtered recall's leg.
    WordsAhead out{held->recall_word_leg(text, similar_search_limit(left_out), true), shared.write_holds_ended(), 0};
    out.us = base::steady_now_us() - started;
    return out;
  } catch (...) {
    // A failure here costs only the head start: the caller gets the same answer as when the lock
    // was busy.
    return std::nullopt;
  }
}

std::optional<engine::TextHits> words_still_current(std::optional<WordsAhead>& ahead,
                                                    const engine::SharedStore& shared) {
  // Hits taken at count 7 are dropped once the count reads 8, whatever that write changed.
  if (!ahead || ahead->write_holds != shared.write_holds_ended()) return std::nullopt;
  // `ahead` stays engaged but its hits are moved out, so they can be taken only once.
  return std::move(ahead->hits);
}

}  // namespace tq::handlers
