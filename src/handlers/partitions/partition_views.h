// A partition as every tool result shows it (PartitionOut), and the
// partition a connection works in now: its bound partition, else the
// store's current one. Reads the store the caller holds; changes nothing.
#pragma once

#include <optional>
#include <string>

#include "base/object_key.h"
#include "catalogue/partition_records.h"
#include "engine/store.h"
#include "handlers/call_context.h"

namespace tq::handlers {

// The id's 26-character text; default exactly for the all-zero id.
catalogue::PartitionOut partition_view(const ObjectKey& id, std::string display_name, bool archived);

// The default partition is "unsorted", never archived, without a lookup;
// any other partition is looked up; none when its record is missing or
// cannot be read.
std::optional<catalogue::PartitionOut> current_partition_view(const CallContext& call, const engine::Store& store);

}  // namespace tq::handlers
