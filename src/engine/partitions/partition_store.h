// PartitionStore: what the partition catalogue needs of the store that owns
// it, and nothing more: the key index and records to read partition records
// and memories, the derived indexes a move consults, new keys, the one write
// path, the sync journal and its read-only check, and the current
// partition. The Store implements it; the catalogue never sees the Store
// itself. Every call runs under the caller's hold of the store (shared for
// the reads, exclusive for the rest).
#pragma once

#include <optional>

#include "base/engine_error.h"
#include "base/object_key.h"
#include "engine/filter_entry.h"
#include "engine/sync_hook.h"
#include "store/key_index.h"
#include "store/record.h"
#include "store/write_log.h"

namespace tq::engine {

class PartitionStore {
 public:
  virtual ~PartitionStore() = default;

  virtual const store::KeyIndex& key_index() const = 0;
  virtual EngineResult<store::Record> read_record(const store::IndexEntry& entry) const = 0;
  // None until the open built it.
  virtual const FilterIndex* filter_index() const = 0;
  // None when the store keeps no group index.
  virtual const store::GroupIndex* group_index() const = 0;
  virtual const std::optional<ObjectKey>& current_partition() const = 0;

  virtual ObjectKey next_key() = 0;
  // Refuses (Config) a partition shared with this computer read-only.
  virtual EngineStatus ensure_partition_writable(const ObjectKey& partition) const = 0;
  // The store's one write path, bringing every index in line.
  virtual EngineResult<store::CommitOutcome> commit(store::GroupBuilder group) = 0;
  // The same for records that keep the text and vector they had (partition
  // moves): only their locations and derived fields move.
  virtual EngineResult<store::CommitOutcome> commit_moves(store::GroupBuilder group) = 0;
  virtual void journal_op(JournalKind kind, const ObjectKey& id) = 0;
  virtual void set_current_partition(const ObjectKey& id) = 0;
};

}  // namespace tq::engine
