// The binding of a connector that waits for its partition by name: the one
// step of the connector registry that needs the store, so it lives with the
// daemon rather than beside the registry file every program reads.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/engine_error.h"
#include "engine/shared_store.h"
#include "local_state/connector_registry.h"

namespace tq::daemon {

// Binds a connector waiting for a partition by name: the partition is found
// (or created) with the store held, the store is given back, and only then
// is the registry changed under its own lock. False when the connector is
// no longer in the registry.
EngineResult<bool> bind_pending_partition(engine::SharedStore& shared, const fs::path& store_dir,
                                          std::string_view connector_id, std::string_view partition_name,
                                          ConnectorList& registry);

}  // namespace tq::daemon
