#include "sync/sync_enable.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "engine/record_sections.h"
#include "engine/sync_store_access.h"
#include "sync/journal_file.h"
#include "sync/outgoing_ops.h"
#include "sync/sync_state.h"
#include "sync/sync_store.h"

namespace tq::sync {
namespace {

struct Seeds {
  std::vector<ObjectKey> partitions;
  std::vector<ObjectKey> memories;
};

// Whether a forgotten memory is seeded again: its content not yet purged,
// or purged less than 30 days ago (a deletion time ahead counts as now).
bool reseeds_forgotten(const store::DataBody& data, uint64_t now_ms) {
  if (!data.sections.empty() || !data.header.deleted_at) return true;
  const uint64_t at = *data.header.deleted_at;
  const uint64_t age = now_ms > at ? now_ms - at : 0;
  return age < kTombstoneTravelMs;
}

EngineResult<Seeds> collect_seeds(engine::Store& store, bool with_forgotten, uint64_t now_ms) {
  Seeds seeds;
  for (const auto& [key, entry] : engine::SyncStoreAccess::key_index(store).entries()) {
    if (entry.record_type == store::record_type::kPartition) {
      if (!entry.deleted) seeds.partitions.push_back(key);
      continue;
    }
    if (entry.record_type != store::record_type::kMemory || (entry.deleted && !with_forgotten)) continue;
    TQ_ASSIGN_OR_RETURN(store::Record record, store.read_record(entry));
    const store::DataBody* data = store::as_data(record.body);
    if (!data || data->find(store::SectionKind::Provenance)) continue;
    if (entry.deleted && !reseeds_forgotten(*data, now_ms)) continue;
    seeds.memories.push_back(key);
  }
  std::sort(seeds.partitions.begin(), seeds.partitions.end());
  std::sort(seeds.memories.begin(), seeds.memories.end());
  return seeds;
}

// Leaves out of the seeds every key with a recorded time.
void drop_recorded(const JournalSyncState& s, Seeds& seeds) {
  const auto recorded = [](const auto& times) {
    return [&times](const ObjectKey& key) { return times.contains(key.to_string()); };
  };
  std::erase_if(seeds.partitions, recorded(s.meta.partition_t));
  std::erase_if(seeds.memories, recorded(s.meta.key_t));
}

// Keeps the lines some shared partition's stream still needs, and clears
// the reseed mark once the journal is rewritten.
EngineStatus restart_journal(engine::Store& store) {
  bool any_shared = false;
  uint64_t lowest = std::numeric_limits<uint64_t>::max();
  with_journal_state(store, [&](JournalSyncState& s) {
    for (const auto& [id, shared] : s.meta.shared) {
      any_shared = true;
      lowest = std::min(lowest, shared.acked);
    }
  });
  std::vector<JournalLine> kept;
  if (any_shared) {
    with_journal_state(store, [&](JournalSyncState& s) {
      for (const JournalLine& line : s.lines)
        if (line.s > lowest) kept.push_back(line);
    });
  }
  TQ_TRY(rewrite_sync_journal(store.dir(), kept, store.file_system()));
  with_journal_state(store, [&](JournalSyncState& s) {
    s.lines = std::move(kept);
    s.acked_in_file = 0;
    s.needs_reseed = false;
    s.dirty = true;
  });
  return {};
}

std::vector<ObjectKey> live_partitions(const engine::Store& store) {
  std::vector<ObjectKey> found;
  for (const auto& [key, entry] : engine::SyncStoreAccess::key_index(store).entries())
    if (entry.record_type == store::record_type::kPartition && !entry.deleted) found.push_back(key);
  return found;
}

// A fresh state in the running store, its partitions kept local when its
// scope says so.
EngineStatus install_fresh_state(engine::Store& store, const WallClock& clock) {
  TQ_ASSIGN_OR_RETURN(std::unique_ptr<JournalSyncState> fresh, new_sync_state(store.dir(), store.file_system(), clock));
  engine::SyncStoreAccess(store).install_sync_state(std::move(fresh));
  return mark_partitions_local_only_once(store);
}

}  // namespace

EngineStatus ensure_sync_seeded_after_pull(engine::Store& store, const WallClock& clock) {
  if (sync_enabled(store)) return {};
  TQ_TRY(install_fresh_state(store, clock));
  // Owed as a reseed, the seeding survives a stop before it: the open
  // marker stays until it is done.
  with_journal_state(store, [](JournalSyncState& s) {
    s.needs_reseed = true;
    s.seed_after_pull = true;
    s.dirty = true;
  });
  return save_sync_meta_locked(store);
}

EngineResult<uint64_t> ensure_sync(engine::Store& store, bool reseed, const WallClock& clock) {
  WallClock state_clock;
  bool first_seed = false;
  const bool on = with_journal_state(store, [&](JournalSyncState& s) {
    state_clock = s.clock;
    first_seed = s.seed_after_pull;
  });
  if (on && !reseed) return uint64_t{0};

  engine::SyncStoreAccess access(store);
  if (on && first_seed) {
    // The journal started empty when sync was turned on: its lines are
    // changes made here since, still to be sent.
    with_journal_state(store, [](JournalSyncState& s) {
      s.needs_reseed = false;
      s.dirty = true;
    });
  } else if (on) {
    TQ_TRY(restart_journal(store));
  } else {
    TQ_TRY(install_fresh_state(store, clock));
    state_clock = clock;
  }

  const bool whole_reseed = on && !first_seed;
  TQ_ASSIGN_OR_RETURN(Seeds seeds, collect_seeds(store, whole_reseed, state_clock()));
  // The first seeding after a pull leaves out what the pull recorded a time
  // for: this store now holds the log's state of it, and a line of its own
  // would only send that back (at a fresh stamp, over newer changes).
  if (first_seed) with_journal_state(store, [&](JournalSyncState& s) { drop_recorded(s, seeds); });
  // A reseed follows a run that may have ended anywhere, while other
  // computers went on changing the same records: stamped now, its lines
  // would beat their changes not yet uploaded.
  with_journal_state(store, [&](JournalSyncState& s) {
    s.stamp_from_recorded_times = whole_reseed;
    s.seed_after_pull = false;
  });
  for (const ObjectKey& key : seeds.partitions) access.journal_op(engine::JournalKind::Partition, key);
  for (const ObjectKey& key : seeds.memories) access.journal_op(engine::JournalKind::Memory, key);
  with_journal_state(store, [](JournalSyncState& s) { s.stamp_from_recorded_times = false; });
  TQ_TRY(save_sync_meta_locked(store));
  return static_cast<uint64_t>(seeds.partitions.size() + seeds.memories.size());
}

EngineStatus mark_partitions_local_only_once(engine::Store& store) {
  const std::vector<ObjectKey> partitions = live_partitions(store);
  EngineStatus marked;
  with_journal_state(store, [&](JournalSyncState& s) { marked = s.mark_partitions_local_only_once(partitions); });
  return marked;
}

bool sync_needs_reseed(engine::Store& store) {
  bool needs = false;
  with_journal_state(store, [&](JournalSyncState& s) { needs = s.needs_reseed; });
  return needs;
}

}  // namespace tq::sync
