/*
 * Works out what a call may not see, as tag lists and partition sets, and labels what a listing
 * covered. The hidden tags are computed from the relay scope and the connector registry, then
 * handed to the checks on a partition or a single memory. Store failures end differently: the
 * partition set returns them as errors, while the two checks answer false and the label falls back
 * to the id.
 */
#include "handlers/visibility.h"

#include "engine/partitions/partition_names.h"
#include "handlers/access_rules.h"
#include "handlers/result_helpers.h"
#include "store/record.h"
#include "mcp/call_info.h"
#include "sources/source_kind.h"

namespace tq::handlers {

std::vector<std::string> relay_hidden_source_tags(const CallContext& call, const engine::Store& store) {
  if (!call.remote()) return {};
  std::optional<std::set<ObjectKey>> scope;
  if (const auto& relay = call.relay_scope(); relay && !relay->partitions.empty()) {
    std::set<ObjectKey> ids = partition_id_set(relay->partitions);
    // A scope whose names yield no id is passed on as no scope, not as an empty set.
    if (!ids.empty()) scope = std::move(ids);
  }
  return sources::source_kind_tags_outside_scope(store.dir() / "connectors.json", store.file_system(), scope);
}

bool partition_only_hidden_sources(const engine::Store& store, const ObjectKey& partition,
                                   const std::vector<std::string>& hidden_tags) {
  if (hidden_tags.empty()) return false;
  engine::RecallFilter visible;
  visible.partition = partition;
  visible.tags_none = hidden_tags;
  engine::RecallFilter hidden;
  hidden.partition = partition;
  hidden.tags_any = hidden_tags;
  // Two counts decide: no memory free of the hidden tags, then at least one that carries them.
  // Counts of 0 and 3 give true, 1 and 3 give false, and 0 and 0, an empty partition, give false.
  auto shown = store.filter_index_count(visible, {});
  if (!shown.ok() || shown.value() > 0) return false;
  auto kept = store.filter_index_count(hidden, {});
  return kept.ok() && kept.value() > 0;
}

bool hidden_from_remote(const engine::Store& store, const ObjectKey& key, const std::vector<std::string>& hidden_tags) {
  const std::optional<store::IndexEntry> entry = store.find_entry(key);
  // Judged from the index entry alone, so a record of another type is never loaded as a memory.
  if (entry && entry->record_type != store::record_type::kMemory) return true;
  auto loaded = store.load_object(key);
  return loaded.ok() && loaded.value() && any_tag_matches(loaded.value()->tags, hidden_tags);
}

EngineResult<std::set<ObjectKey>> hidden_partition_set(const CallContext& call, const engine::Store& store,
                                                       bool include_archived) {
  std::set<ObjectKey> hidden;
  if (include_archived) {
    auto archived = store.partitions().archived_ids();
    if (!archived.ok()) return make_err(std::move(archived).error());
    hidden = std::move(archived).value();
  }
  const auto& relay = call.relay_scope();
  if (relay && !relay->partitions.empty()) {
    const std::set<ObjectKey> allowed = partition_id_set(relay->partitions);
    auto listed = store.partitions().list(true);
    if (!listed.ok()) return make_err(std::move(listed).error());
    for (const engine::PartitionEntry& entry : listed.value()) {
      // Adds to the archived ids gathered above; a partition that is both archived and out of
      // scope is still in the set once.
      if (!allowed.contains(entry.id)) hidden.insert(entry.id);
    }
  }
  return hidden;
}

std::string partition_scope_label(const engine::Store& store, const std::optional<ObjectKey>& partition,
                                  bool active_only) {
  if (!partition) return active_only ? "all_active" : "all";
  if (partition->is_nil()) return std::string(engine::kDefaultPartitionName);
  auto meta = store.partitions().meta(*partition);
  // A display name equal to a reserved word would read like one of the fixed labels, so that
  // partition is labelled by its id, as are archived, unknown and unreadable ones.
  if (meta.ok() && meta.value() && !meta.value()->archived &&
      !engine::is_reserved_partition_name(meta.value()->display_name)) {
    return meta.value()->display_name;
  }
  return "id:" + partition->to_string();
}

}  // namespace tq::handlers
