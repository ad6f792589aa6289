// Partitions: the partition catalogue of one open store, a component the
// Store owns. Each partition but the default one is the newest partition
// record under its id; this reads and writes those records through the
// Store's one write path and journals every change for sync; it reaches
// the Store only through its PartitionStore (partition_store.h). It keeps no
// state of its own and no lock: listings and lookups run under the caller's
// shared hold of the store, the rest under its exclusive hold. Every check
// runs before anything is written, so a refused operation leaves the store
// and the journal unchanged.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/object_key.h"
#include "base/engine_error.h"
#include "engine/partitions/partition_move_plan.h"
#include "engine/partitions/partition_names.h"
#include "engine/partitions/partition_store.h"
#include "engine/record_sections.h"

namespace tq::engine {

class Partitions {
 public:
  explicit Partitions(PartitionStore& store) : store_(store) {}
  Partitions(const Partitions&) = delete;
  Partitions& operator=(const Partitions&) = delete;

  // The partition's metadata; none when the id names no readable partition
  // record (a damaged document counts as absent). Only a failed read fails.
  EngineResult<std::optional<PartitionMetaOnDisk>> meta(const ObjectKey& id) const;
  // The default partition first, then the others in creation (id) order.
  EngineResult<std::vector<PartitionEntry>> list(bool include_archived) const;
  // The first active partition whose display name equals the name byte for
  // byte (the default partition included).
  EngineResult<std::optional<PartitionEntry>> find_by_name(std::string_view name) const;
  EngineResult<std::set<ObjectKey>> archived_ids() const;
  // The partition a save that names none goes into; none is the default
  // partition.
  const std::optional<ObjectKey>& current() const { return store_.current_partition(); }

  EngineResult<PartitionEntry> create(std::string_view name);
  EngineResult<PartitionEntry> rename(const ObjectKey& id, std::string_view new_name);
  EngineResult<PartitionEntry> archive(const ObjectKey& id);
  EngineResult<PartitionEntry> restore(const ObjectKey& id);
  // Moves the named live memories (and the pieces of their long memories
  // that must travel with them) into the target partition as one write
  // group; a dry run, or a batch with an edge left reaching outside the
  // target, writes nothing and reports what it found. The caller resolves
  // the target; unknown, forgotten and already-placed keys are left out.
  EngineResult<PartitionMoveOutcome> plan_move(std::span<const ObjectKey> keys, const ObjectKey& target,
                                               bool dry_run);

 private:
  friend class Store;
  friend class StoreTestPeer;
  friend class SyncStoreAccess;

  // The entry of an id, the default partition's for the nil id.
  EngineResult<std::optional<PartitionEntry>> display_name(const ObjectKey& id) const;
  // The wanted name when it is free among the active partitions, else the
  // first free "<wanted> (n)" counting from 2.
  EngineResult<std::string> unique_name(std::string_view wanted) const;
  // Makes an existing partition (archived ones too) the current partition.
  EngineStatus set_current(const ObjectKey& id);
  // Rewrites the memory's newest record with the target partition; the
  // previous partition when it moved, none when there was nothing to move.
  EngineResult<std::optional<ObjectKey>> move_memory(const ObjectKey& key, const ObjectKey& target);
  // Appends a complete partition record for the id, indexes and journals it,
  // whether or not the partition existed before.
  EngineStatus write_meta(const ObjectKey& id, const PartitionMetaOnDisk& meta);

  PartitionStore& store_;
};

}  // namespace tq::engine
