/*
 * Answers the ranking pass's questions from a held Store. Key order and the role and injection
 * flags come straight from the derived indexes, while object_detail and load_object go through the
 * store to the memory itself. Cost figures part ways: load time is added to the one recall's
 * timings, rerank figures to counters that belong to the store and so outlast the view.
 */
#include "engine/store_ranking_view.h"

#include <set>

#include "engine/store_internals.h"

namespace tq::engine {

EngineResult<std::optional<ranking::MemoryGroupView>> object_detail(const Store& store, const ObjectKey& key) {
  const std::optional<store::IndexEntry> entry = store.find_entry(key);
  if (!entry || entry->deleted || entry->record_type != store::record_type::kMemory) return std::nullopt;
  TQ_ASSIGN_OR_RETURN(store::Record record, store.read_record(*entry));
  const store::DataBody* body = store::as_data(record.body);
  if (!body) return std::nullopt;
  const std::optional<MemoryGroupRef> group = decode_memory_group_section(body->sections);
  if (!group) return std::nullopt;
  TQ_ASSIGN_OR_RETURN(std::vector<ObjectKey> pieces, StoreInternals::group_pieces_by_id(store, group->group_id));
  ranking::MemoryGroupView view;
  // A piece that has no index entry or no data body is passed over, but a failed read ends the
  // whole call with its error.
  for (const ObjectKey& piece : pieces) {
    const std::optional<store::IndexEntry> piece_entry = store.find_entry(piece);
    if (!piece_entry) continue;
    TQ_ASSIGN_OR_RETURN(store::Record piece_record, store.read_record(*piece_entry));
    const store::DataBody* piece_body = store::as_data(piece_record.body);
    if (!piece_body) continue;
    const GroupShape shape = decode_group_shape_section(piece_body->sections);
    view.piece_keys.push_back(piece);
    // Missing text becomes an empty string, so piece_keys and parts stay the same length. The test
    // is on parts and not on the piece's number: if piece 0 was passed over, piece 1 comes first
    // and carries no glue flag.
    view.parts.push_back(ranking::MemoryTextPart{decode_text_section(piece_body->sections).value_or(""),
                                                 view.parts.empty() ? std::nullopt : std::optional<bool>(shape.glued)});
  }
  if (view.piece_keys.empty()) return std::nullopt;
  return view;
}

const ranking::RankingSettings& StoreRankingView::ranking_settings() const {
  return StoreInternals::recall_settings(store_).ranking;
}
bool StoreRankingView::is_user_role_key(const ObjectKey& key) const {
  return StoreInternals::derived(store_).role_user_keys.contains(key);
}
bool StoreRankingView::is_injection_key(const ObjectKey& key) const {
  return StoreInternals::derived(store_).injection_flagged_keys.contains(key);
}
std::optional<ObjectKey> StoreRankingView::memory_key_before(const ObjectKey& key) const {
  return StoreInternals::derived(store_).ordered_keys.before(key);
}
std::optional<ObjectKey> StoreRankingView::memory_key_after(const ObjectKey& key) const {
  return StoreInternals::derived(store_).ordered_keys.after(key);
}
EngineResult<std::optional<ranking::MemoryGroupView>> StoreRankingView::object_detail(const ObjectKey& key) const {
  // The engine:: prefix is needed, because inside the class the member of the same name hides the
  // two-argument function.
  return engine::object_detail(store_, key);
}
std::optional<ObjectKey> StoreRankingView::partition_of_key(const ObjectKey& key) const {
  return store_.partition_of_key(key);
}
EngineResult<std::optional<ranking::MemoryObject>> StoreRankingView::load_object(const ObjectKey& key) const {
  return store_.load_object(key);
}
void StoreRankingView::add_load_us(uint64_t micros) { timings_.load_us += micros; }
void StoreRankingView::count_rerank_stalled_skip() { store_.rerank_counters().count_stalled_skip(); }
void StoreRankingView::count_rerank_error() { store_.rerank_counters().count_error(); }
void StoreRankingView::add_rerank_us(uint64_t micros) { store_.rerank_counters().add_micros(micros); }

}  // namespace tq::engine
