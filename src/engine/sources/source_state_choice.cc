/*
 * Chooses one record in a single pass over the caller's list and returns an edited copy, leaving
 * the list as it was.
 */
#include "engine/sources/source_state_choice.h"

#include <algorithm>

namespace tq::engine {

std::optional<SourceState> newest_source_state(const store::KeyIndex& index, const std::vector<SourceState>& records) {
  // Asked of the whole list, even records missing from the index, so a forget on an older record
  // outlives a newer one.
  const bool user_deleted =
      std::any_of(records.begin(), records.end(), [](const SourceState& r) { return r.state.user_deleted; });
  const SourceState* newest = nullptr;
  uint64_t newest_lsn = 0;
  for (const SourceState& record : records) {
    const std::optional<store::IndexEntry> entry = index.get(record.key);
    if (!entry) continue;
    if (!newest || entry->lsn > newest_lsn || (entry->lsn == newest_lsn && record.key > newest->key)) {
      newest = &record;
      newest_lsn = entry->lsn;
    }
  }
  if (!newest) return std::nullopt;
  SourceState chosen = *newest;
  chosen.state.user_deleted = user_deleted;
  return chosen;
}

}  // namespace tq::engine
