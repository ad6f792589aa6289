/*
 * Turns the text a caller gives for a partition into a scope: all partitions, or exactly one.
 * Fixed words are tried first, then the "id:" form, and only then a lookup by name. An id also
 * reaches archived partitions, while a name finds active ones only. Failures say what to call or
 * pass next.
 */
#include "engine/partitions/partition_scope.h"

#include <string>

#include "base/text.h"
#include "engine/partitions/partition_names.h"
#include "engine/partitions/partitions.h"

namespace tq::engine {

namespace {

EngineError not_found(std::string message) {
  return EngineError(EngineError::Kind::PartitionNotFound, std::move(message));
}

EngineResult<PartitionScope> resolve_id_target(const Partitions& partitions, std::string_view rest) {
  auto parsed = ObjectKey::parse_checked(rest);
  if (!parsed.ok())
    return make_err(not_found(base::debug_quoted(rest) + " is not a valid partition id: " +
                              std::string(ulid_parse_error_text(parsed.error())) +
                              "; next: pass \"id:<ulid>\" using an id from partition_list"));
  const ObjectKey id = *parsed;
  // The default partition has no record, so the lookup below would wrongly report it as missing.
  if (id.is_nil()) return PartitionScope::one(id);
  TQ_ASSIGN_OR_RETURN(auto meta, partitions.meta(id));
  if (!meta)
    return make_err(not_found("no such partition: " + id.to_string() +
                              "; next: call partition_list to see every partition's id, archived ones included"));
  return PartitionScope::one(id);
}

}  // namespace

EngineResult<PartitionScope> resolve_partition_scope(const Partitions& partitions, std::string_view target) {
  if (target == "all") return PartitionScope::all();
  // With no current partition set, this means the default one.
  if (target == "current") return PartitionScope::one(partitions.current().value_or(ObjectKey{}));
  if (target.starts_with("id:")) return resolve_id_target(partitions, target.substr(3));
  // Must follow the branches above, which answer reserved words of their own; "none" and
  // "all_active" are what is left to refuse here.
  if (is_reserved_partition_name(target))
    return make_err(EngineError(
        EngineError::Kind::ReservedPartitionName,
        base::debug_quoted(target) +
            " is a reserved word, not a partition name, so it can't select a partition by name here; a partition "
            "created with that name before it was reserved is reachable only by id: pass \"id:<ulid>\" (get the "
            "id from partition_list)"));
  TQ_ASSIGN_OR_RETURN(auto found, partitions.find_by_name(target));
  if (!found)
    return make_err(not_found("no active partition named " + base::debug_quoted(target) +
                              "; next: call partition_list to see the names, or partition_create to make it"));
  return PartitionScope::one(found->id);
}

}  // namespace tq::engine
