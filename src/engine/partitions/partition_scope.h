// Turning a partition target written by a person or a calling model ("all",
// "current", "id:<ulid>" or a display name) into the partitions it covers.
// Reads the store's partition catalogue and current partition; changes
// nothing.
#pragma once

#include <optional>
#include <string_view>

#include "base/object_key.h"
#include "base/engine_error.h"

namespace tq::engine {

class Partitions;

// Every partition, or exactly one (which may be the default partition).
struct PartitionScope {
  std::optional<ObjectKey> partition;  // none: every partition

  static PartitionScope all() { return {}; }
  static PartitionScope one(const ObjectKey& id) { return PartitionScope{id}; }
  bool is_all() const { return !partition.has_value(); }
  bool operator==(const PartitionScope&) const = default;
};

// "all" covers every partition; "current" the store's current partition;
// "id:<ulid>" an existing partition, archived or not; any other text that is
// not a reserved word the active partition with that display name
// ("unsorted" is the default partition). Refusals are PartitionNotFound or
// ReservedPartitionName; a record read error is returned as it is.
EngineResult<PartitionScope> resolve_partition_scope(const Partitions& partitions, std::string_view target);

}  // namespace tq::engine
