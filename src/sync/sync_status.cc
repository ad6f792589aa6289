/*
 * Builds the status JSON from values copied out of the sync state, the journal file on disk and
 * the partition records, and passes two cursor calls on to that state. sync_status copies what it
 * needs through with_journal_state, whose false return ends in the short disabled answer. The
 * later steps use those copies, so kept_local and the note are judged on one and the same
 * local_only set.
 */
#include "sync/sync_status.h"

#include <set>
#include <string>
#include <vector>

#include "engine/partitions/partition_names.h"
#include "sync/journal_file.h"
#include "sync/sync_keys.h"
#include "sync/sync_state.h"
#include "sync/sync_store.h"

namespace tq::sync {

std::optional<nlohmann::ordered_json> partition_ref_json(const engine::Store& store, std::string_view id) {
  auto key = parse_sync_key(id);
  // Text that does not parse gives none, and sync_status then leaves that id out of kept_local
  // instead of failing.
  if (!key.ok()) return std::nullopt;
  std::string name(id);
  // The default partition is told by its zero key before any lookup, so its name needs no record.
  // For other ids a failed or empty lookup leaves the id text as the name.
  if (store::is_zero_key(*key)) {
    name = std::string(engine::kDefaultPartitionName);
  } else if (auto meta = store.partitions().meta(*key); meta.ok() && *meta) {
    name = (*meta)->display_name;
  }
  nlohmann::ordered_json ref = nlohmann::ordered_json::object();
  ref["id"] = std::string(id);
  ref["name"] = name;
  return ref;
}

namespace {

// Every active partition, the default one included, is kept here: a round
// then sends nothing and takes nothing in, though it completes.
bool keeps_every_partition(const engine::Store& store, const std::set<std::string>& local_only) {
  auto partitions = store.partitions().list(false);
  // A failed listing counts as not all kept, so the status omits the note rather than claim
  // something it could not check.
  if (!partitions.ok()) return false;
  for (const engine::PartitionEntry& partition : *partitions)
    if (!local_only.contains(partition.id.to_string())) return false;
  return true;
}

}  // namespace

nlohmann::ordered_json sync_status(engine::Store& store) {
  uint64_t acked = 0;
  uint64_t loss_rewinds = 0;
  bool needs_reseed = false;
  std::set<std::string> local_only;
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  if (!with_journal_state(store, [&](JournalSyncState& s) {
        acked = s.meta.personal_acked;
        needs_reseed = s.needs_reseed;
        loss_rewinds = s.meta.loss_rewinds;
        local_only = s.meta.local_only;
      })) {
    status["enabled"] = false;
    return status;
  }

  uint64_t pending = 0;
  if (auto lines = read_sync_journal(journal_path(store.dir()), store.file_system()); lines.ok()) {
    for (const JournalLine& line : *lines)
      if (line.s > acked) ++pending;
  }
  nlohmann::ordered_json kept = nlohmann::ordered_json::array();
  for (const std::string& id : local_only)
    if (auto ref = partition_ref_json(store, id)) kept.push_back(std::move(*ref));

  status["enabled"] = true;
  status["pending"] = pending;
  status["needs_reseed"] = needs_reseed;
  status["kept_local"] = std::move(kept);
  status["loss_rewinds"] = loss_rewinds;
  if (keeps_every_partition(store, local_only)) status["note"] = std::string(kNothingSyncsNote);
  return status;
}

EngineResult<bool> rewind_sync_cursor(engine::Store& store) {
  // Stays false, a success value, when the callback does not run.
  EngineResult<bool> rewound = false;
  with_journal_state(store, [&](JournalSyncState& s) { rewound = s.rewind_sync_cursor(); });
  return rewound;
}

std::optional<state::SyncCursorMeta> sync_cursor_copy(engine::Store& store) {
  std::optional<state::SyncCursorMeta> cursor;
  with_journal_state(store, [&](JournalSyncState& s) { cursor = s.sync_cursor_copy(); });
  return cursor;
}

}  // namespace tq::sync
