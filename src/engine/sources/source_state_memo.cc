/*
 * A map from a record's place to its decoded state, where each operation holds the mutex
 * throughout and lookups return copies, so no caller keeps a reference into the map.
 */
#include "engine/sources/source_state_memo.h"

namespace tq::engine {

std::optional<SourceStateMemo::State> SourceStateMemo::find(uint64_t segment_id, uint64_t offset) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(Location{segment_id, offset});
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

void SourceStateMemo::remember(uint64_t segment_id, uint64_t offset, const State& state) {
  std::lock_guard lock(mu_);
  // Emptying everything costs only repeated decoding later.
  if (states_.size() >= kMaxEntries) states_.clear();
  states_.insert_or_assign(Location{segment_id, offset}, state);
}

void SourceStateMemo::drop_segments(const std::set<uint64_t>& segment_ids) {
  std::lock_guard lock(mu_);
  std::erase_if(states_, [&](const auto& entry) { return segment_ids.count(entry.first.segment_id) > 0; });
}

}  // namespace tq::engine
