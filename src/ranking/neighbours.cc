/*
 * Fetches the text on either side of a group. Each side goes from key to partition check, then to
 * the joined parts of a split memory, and only without those to a timed object load; a missing
 * key, partition or object gives an empty string, not an error.
 */
#include "ranking/neighbours.h"

#include <chrono>

namespace tq::ranking {

namespace {

EngineResult<std::string> neighbour_text(RankingStore& store, const std::optional<ObjectKey>& key,
                                         const ObjectKey& partition) {
  if (!key) return std::string();
  const std::optional<ObjectKey> its_partition = store.partition_of_key(*key);
  // Checked before any text is read, so a neighbour from another partition contributes nothing.
  if (!its_partition || *its_partition != partition) return std::string();
  TQ_ASSIGN_OR_RETURN(std::optional<MemoryGroupView> view, store.object_detail(*key));
  if (view) return join_text_parts(*view);
  const auto start = std::chrono::steady_clock::now();
  EngineResult<std::optional<MemoryObject>> loaded = store.load_object(*key);
  const auto spent = std::chrono::steady_clock::now() - start;
  // Added before the result is looked at, so a failed load's time counts too.
  store.add_load_us(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(spent).count()));
  if (!loaded.ok()) return make_err(std::move(loaded).error());
  if (!*loaded) return std::string();
  return std::move((*loaded)->text);
}

}  // namespace

EngineResult<NeighbourTexts> neighbour_texts(RankingStore& store, const RankGroup& group) {
  NeighbourTexts out;
  TQ_ASSIGN_OR_RETURN(out.before, neighbour_text(store, store.memory_key_before(group.first_key), group.partition_id));
  TQ_ASSIGN_OR_RETURN(out.after, neighbour_text(store, store.memory_key_after(group.last_key), group.partition_id));
  return out;
}

}  // namespace tq::ranking
