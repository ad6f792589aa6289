/*
 * Copies each report struct into an ordered JSON object by plain assignment, so the order of the
 * statements is the order of the output and moving one changes the written text.
 */
#include "state/sync_reports.h"

namespace tq::state {

nlohmann::ordered_json SyncReport::serialize() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["pulled_entries"] = pulled_entries;
  out["applied_ops"] = applied_ops;
  out["pushed_entries"] = pushed_entries;
  out["pushed_ops"] = pushed_ops;
  out["head_seq"] = head_seq;
  // The two optionals are tested separately, and an empty one leaves its key out instead of
  // writing null, so a reader must check for presence.
  if (keys) out["keys"] = *keys;
  if (keys_error) out["keys_error"] = *keys_error;
  return out;
}

nlohmann::ordered_json RestoreReport::serialize() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["snapshot_id"] = snapshot_id;
  out["dir"] = dir;
  out["entries"] = entries;
  out["applied_ops"] = applied_ops;
  out["live_count"] = live_count;
  return out;
}

nlohmann::ordered_json TeamReport::serialize() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["orgs"] = orgs;
  out["partitions"] = partitions;
  out["pulled_entries"] = pulled_entries;
  out["applied_ops"] = applied_ops;
  out["pushed_entries"] = pushed_entries;
  out["keys_rotated"] = keys_rotated;
  out["wraps_made"] = wraps_made;
  out["pending_removals"] = pending_removals;
  // The lists are written even when empty, as [].
  out["not_synced"] = not_synced;
  out["errors"] = errors;
  return out;
}

}  // namespace tq::state
