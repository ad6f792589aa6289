// One pass of every state and sync record reader over the same bytes, for
// the fuzz target and for the replay test that runs its corpus in the
// ordinary build. A record that reads is written back and read again and
// must come back the same; the first record that does not is named.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/grok_export.h"
#include "state/account_state.h"
#include "state/backup_manifest.h"
#include "state/connector_registry_json.h"
#include "state/record_sections.h"
#include "state/sync_batch.h"
#include "state/sync_meta.h"
#include "state/synced_keys.h"
#include "state/user_keys.h"

namespace tq::state::fuzz {

namespace detail {

template <typename Read, typename Write>
bool round_trips(std::string_view bytes, Read read, Write write) {
  auto first = read(bytes);
  if (!first.ok()) return true;
  std::string text = write(*first);
  auto second = read(text);
  return second.ok() && *second == *first;
}

template <typename T>
std::string compact(const T& record) {
  return to_json_text(record);
}

}  // namespace detail

// The name of the first record that read but did not come back the same
// through its writer, or none.
inline std::optional<std::string> read_all(std::string_view bytes) {
  using detail::round_trips;
  if (!round_trips(bytes, read_manifest_json, write_manifest_json)) return "Manifest";
  if (!round_trips(bytes, read_edges_json, write_edges_json)) return "EdgeOnDisk";
  if (!round_trips(bytes, read_chunk_provenance_json, detail::compact<ChunkProvenance>)) {
    return "ChunkProvenance";
  }
  if (!round_trips(bytes, read_sync_source_provenance_json,
                                         detail::compact<SyncSourceProvenance>)) {
    return "SyncSourceProvenance";
  }
  if (!round_trips(bytes, read_memory_group_json, detail::compact<MemoryGroupOnDisk>)) {
    return "MemoryGroupOnDisk";
  }
  if (!round_trips(bytes, read_author_json, detail::compact<Author>)) return "Author";
  if (!round_trips(bytes, read_partition_meta_json, detail::compact<PartitionMetaOnDisk>)) {
    return "PartitionMetaOnDisk";
  }
  if (!round_trips(bytes, read_sync_meta_json, write_sync_meta_json)) return "SyncMeta";
  if (!round_trips(bytes, read_sync_scope_json, write_sync_scope_json)) return "SyncScope";
  if (!round_trips(bytes, synced_keys::read_state_json, synced_keys::write_state_json)) {
    return "State";
  }
  if (!round_trips(bytes, read_seen_json, write_seen_json)) return "Seen";
  if (!round_trips(bytes, read_batch_body_json, write_batch_body_json)) return "BatchBody";
  if (!round_trips(bytes, read_account_batch_body_json, write_account_batch_body_json)) {
    return "AccountBatchBody";
  }
  if (!round_trips(bytes, read_removal_watch_json, write_removal_watch_json)) return "RemovalWatch";
  if (!round_trips(bytes, user_keys::read_index_json, user_keys::write_index_json)) {
    return "Index";
  }
  if (!round_trips(bytes, read_account_state_json, write_account_state_json)) return "AccountState";
  auto registry_write = [](const ConnectorRegistry& registry) {
    auto text = write_connector_registry_json(registry.connectors);
    return text.ok() ? *text : std::string();
  };
  if (!round_trips(bytes, read_connector_registry_json, registry_write)) {
    return "ConnectorRegistry";
  }
  (void)records::kind_grok::read_backend_json(bytes);
  return std::nullopt;
}

}  // namespace tq::state::fuzz
