/*
 * Turns the damage an open recorded into sentences for people, in a fixed order: skipped records,
 * recovery losses, unreadable indexed records. The list is empty exactly when degraded() is false,
 * since both look at the same three vectors.
 */
#include "engine/store_properties.h"

#include <string>

namespace tq::engine {

std::vector<std::string> StoreProperties::degraded_reasons() const {
  std::vector<std::string> reasons;
  if (!degraded_records.empty()) {
    reasons.push_back("recovery skipped " + std::to_string(degraded_records.size()) +
                      " corrupted record(s) in sealed segments to open this store; see `degraded_records`");
  }
  for (const store::RecoveryLoss& loss : recovery_losses) reasons.push_back(store::format_recovery_loss(loss));
  if (!unreadable_live_records.empty()) {
    // The sentence gives the full count but only the first place: three entries starting at
    // segment 2, offset 64 read as "3 indexed record(s)" with that one location.
    const RecordPlace& first = unreadable_live_records.front();
    reasons.push_back(std::to_string(unreadable_live_records.size()) +
                      " indexed record(s) failed their CRC, magic byte or length check at open (first at segment " +
                      std::to_string(first.segment_id) + " offset " + std::to_string(first.offset) +
                      "); the index names them (live memories, or forgotten records kept for the retention window) "
                      "but their bytes are damaged, so those memories are not searchable. Restore from a backup or "
                      "save them again.");
  }
  return reasons;
}

}  // namespace tq::engine
