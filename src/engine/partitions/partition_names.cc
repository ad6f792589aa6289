/*
 * Builds the default partition's fixed entry, tests display names and words the shared refusals. A
 * requested name is trimmed first and then tested for emptiness and reserved words, so callers
 * must store the returned text, not their input. Whether another partition holds the name is not
 * known here.
 */
#include "engine/partitions/partition_names.h"

#include "base/text.h"

namespace tq::engine {

PartitionEntry default_partition_entry() {
  return PartitionEntry{ObjectKey{}, std::string(kDefaultPartitionName), false, std::nullopt};
}

bool is_reserved_partition_name(std::string_view name) {
  return name == "all" || name == "none" || name == "current" || name == "all_active" || name.starts_with("id:");
}

EngineResult<std::string> checked_partition_name(std::string_view name) {
  // Trimming comes before both tests, so " all " is refused like "all" and a name of spaces counts
  // as empty. The view points into `name`, so the result is copied out.
  const std::string_view trimmed = base::trim_unicode_space(name);
  if (trimmed.empty())
    return make_err(EngineError(EngineError::Kind::ReservedPartitionName, "a partition name can't be empty"));
  if (is_reserved_partition_name(trimmed))
    return make_err(EngineError(
        EngineError::Kind::ReservedPartitionName,
        base::debug_quoted(trimmed) +
            " is reserved for partition_scope's own vocabulary (current, all, all_active, none, or anything "
            "starting with id:); pick a different name"));
  return std::string(trimmed);
}

EngineError duplicate_partition_name_error(std::string_view name) {
  return EngineError(EngineError::Kind::DuplicatePartitionName,
                     "a partition named " + base::debug_quoted(name) + " already exists");
}

EngineError no_such_partition_error(const ObjectKey& id) {
  return EngineError(EngineError::Kind::PartitionNotFound,
                     "no such partition: " + id.to_string() + "; next: call partition_list for the current ids");
}

}  // namespace tq::engine
