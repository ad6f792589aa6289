// What a partition looks like to the store's callers (PartitionEntry), the
// rules a display name must pass, and the texts of the refusals the
// partition operations share. Every memory belongs to one partition; the
// default one ("unsorted", the all-zero id) has no record and never
// changes. Pure functions; they own and touch nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/object_key.h"
#include "base/engine_error.h"

namespace tq::engine {

inline constexpr std::string_view kDefaultPartitionName = "unsorted";

struct PartitionEntry {
  ObjectKey id;  // all zero: the default partition
  std::string display_name;
  bool archived = false;
  std::optional<std::string> repo_identity;

  bool operator==(const PartitionEntry&) const = default;
};

// The fixed entry of the default partition.
PartitionEntry default_partition_entry();

// The words that select partitions in tool arguments ("all", "none",
// "current", "all_active") and every text starting with "id:"; compared
// byte for byte, so "All" and "ID:x" are ordinary names.
bool is_reserved_partition_name(std::string_view name);

// A name given to create or rename, trimmed and checked for emptiness and
// reserved words (ReservedPartitionName). Whether it is taken is the
// catalogue's test.
EngineResult<std::string> checked_partition_name(std::string_view name);

// The refusals shared by several operations.
EngineError duplicate_partition_name_error(std::string_view name);
// "no such partition" for operations on a partition by id.
EngineError no_such_partition_error(const ObjectKey& id);

}  // namespace tq::engine
