/*
 * Finds or creates a partition by name under a write hold on the store, then records its id for
 * the connector in the registry and clears the pending name.
 */
#include "daemon/pending_partition.h"

namespace tq::daemon {

EngineResult<bool> bind_pending_partition(engine::SharedStore& shared, const fs::path& store_dir,
                                          std::string_view connector_id, std::string_view partition_name,
                                          ConnectorList& registry) {
  EngineResult<ObjectKey> partition = [&]() -> EngineResult<ObjectKey> {
    engine::HeldStoreGuard held = shared.blocking_write_as(engine::HolderKind::watcher());
    // Lookup and creation share one hold, so no other writer can add the same name in between.
    TQ_ASSIGN_OR_RETURN(std::optional<engine::PartitionEntry> found, held->partitions().find_by_name(partition_name));
    if (found) return found->id;
    TQ_ASSIGN_OR_RETURN(engine::PartitionEntry created, held->partitions().create(partition_name));
    return created.id;
  }();
  if (!partition.ok()) return make_err(std::move(partition).error());
  // The store is given back before the registry lock is waited for.
  TQ_ASSIGN_OR_RETURN(bool bound, set_connector_partition_id(store_dir, connector_id, partition.value(), registry));
  // Without a binding the pending name is kept. It is cleared last, so a retry after an error
  // finds the partition by name.
  if (!bound) return false;
  TQ_TRY(set_connector_pending_partition(store_dir, connector_id, std::nullopt, registry));
  return true;
}

}  // namespace tq::daemon
