/*
 * Copies a sync position from and to the stored cursor field by field, and judges whether a
 * service's history is the one the position belongs to. A field added to SyncPosition needs a line
 * in both copies, or it is lost between a save and a load.
 */
#include "sync/sync_position.h"

#include <algorithm>

namespace tq::sync {

SyncPosition SyncPosition::from_cursor(const state::SyncCursorMeta& cursor) {
  SyncPosition position;
  position.account_id = cursor.account_id;
  position.hash = cursor.hash;
  position.first_hash = cursor.first_hash;
  position.retired_first = cursor.retired_first;
  position.seq = cursor.seq;
  position.roster_seq = cursor.roster_seq;
  position.min_first_roster = cursor.min_first_roster;
  return position;
}

state::SyncCursorMeta SyncPosition::to_cursor() const {
  state::SyncCursorMeta cursor;
  cursor.account_id = account_id;
  cursor.seq = seq;
  cursor.hash = hash;
  cursor.roster_seq = roster_seq;
  cursor.first_hash = first_hash;
  cursor.retired_first = retired_first;
  cursor.min_first_roster = min_first_roster;
  return cursor;
}

HistoryRelation SyncPosition::classify_history(std::string_view hash_of_first, int64_t first_roster_seq) const {
  // Comes before the hash comparison, so a retired history is older even if its hash equals
  // first_hash.
  if (std::find(retired_first.begin(), retired_first.end(), hash_of_first) != retired_first.end())
    return HistoryRelation::kOlder;
  // With min_first_roster 7, an entry 1 naming 6 is older, and one naming 7 goes on to the hash
  // check.
  if (first_roster_seq < min_first_roster) return HistoryRelation::kOlder;
  if (first_hash.empty() || first_hash == hash_of_first) return HistoryRelation::kSame;
  return HistoryRelation::kDifferent;
}

}  // namespace tq::sync
