// The operations that leave a store: the SyncOp that describes one
// journaled key as the store holds it now (a create, a tombstone or a
// partition), the pending operations of one stream since its last
// acknowledgement, and the whole synced state at once for a base. Built
// from the current records, never from the journaled change, so a key that
// changed many times travels once. Reads the store and its journal; takes
// the sync lock only to copy the state it needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/engine_error.h"
#include "base/object_key.h"
#include "engine/store.h"
#include "records/sync_records.h"

namespace tq::sync {

// The stream an operation is built for: the personal stream, which leaves
// out the partitions shared with an organisation, or one shared partition.
struct SyncStreamFilter {
  std::optional<std::string> shared_partition;  // none: personal
  std::set<std::string> excluded;               // personal only
  // A base carries every tombstone, however old: a computer that skips to
  // it past the 30 days would otherwise keep memories forgotten meanwhile.
  bool every_tombstone = false;

  bool personal() const { return !shared_partition; }
  bool passes(const std::string& partition) const {
    return shared_partition ? partition == *shared_partition : !excluded.contains(partition);
  }
};

// A tombstone without sections older than this is no longer sent as a
// pending operation (a base still carries it).
inline constexpr uint64_t kTombstoneTravelMs = 2'592'000'000;  // 30 days

// The operation that describes the key now; none when nothing is to be sent
// for it (local-only, another stream's, connector content, the default
// partition, an expired tombstone). Read errors are returned.
EngineResult<std::optional<records::SyncOp>> sync_op_for_key(const engine::Store& store, records::JournalKind kind,
                                                             const ObjectKey& key, uint64_t t,
                                                             const SyncStreamFilter& filter,
                                                             const std::set<std::string>& local_only, uint64_t now_ms);

struct SyncBatch {
  std::vector<records::SyncOp> ops;  // in the order their keys first appear
  uint64_t upto = 0;                 // the last journal line accounted for
  bool more = false;                 // stopped at max_ids; lines remain after upto
};

// The operations of a stream (the personal one when `partition` is none)
// for the journal lines after max(after, the stream's acknowledgement), at
// most max_ids distinct keys. Sync off: nothing, upto = after.
EngineResult<SyncBatch> pending_sync_batch(engine::Store& store, const std::optional<std::string>& partition,
                                           uint64_t after, size_t max_ids);

// Every synced partition, then every memory, each in key order, with the
// journal head they account for; every tombstone is included. Config "sync is not enabled for this
// store" with sync off.
EngineResult<std::pair<std::vector<records::SyncOp>, uint64_t>> all_sync_ops(
    engine::Store& store, const std::optional<std::string>& partition);

}  // namespace tq::sync
