/*
 * Builds the partition view that clients receive, marking the nil id as the default partition, and
 * finds the current one for a connection.
 */
#include "handlers/partitions/partition_views.h"

namespace tq::handlers {

catalogue::PartitionOut partition_view(const ObjectKey& id, std::string display_name, bool archived) {
  return catalogue::PartitionOut{id.to_string(), std::move(display_name), archived, id.is_nil()};
}

std::optional<catalogue::PartitionOut> current_partition_view(const CallContext& call, const engine::Store& store) {
  const ObjectKey key = call.bound_partition().value_or(store.partitions().current().value_or(ObjectKey{}));
  if (key.is_nil()) return partition_view(key, "unsorted", false);
  auto meta = store.partitions().meta(key);
  // An unreadable or missing record gives no view, so the caller omits the current partition
  // instead of failing.
  if (!meta.ok() || !meta.value()) return std::nullopt;
  return partition_view(key, meta.value()->display_name, meta.value()->archived);
}

}  // namespace tq::handlers
