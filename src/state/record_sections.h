// The JSON documents that some sections of a store record carry: outgoing
// edges (kind 2), piece and source provenance (kind 4), partition metadata
// (kind 10), memory group (kind 13) and author (kind 16). Each is written
// compact with its keys in declaration order and read by the common reading
// rules (object or array form, unknown keys skipped, repeated keys refused).
// Writing cannot fail. Pure functions over texts; owns nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "records/json/json_read.h"
#include "records/sync_records.h"

namespace tq::state {

struct EdgeOnDisk {
  std::string to;  // target key, 26-character ULID text
  std::string relation_type;

  bool operator==(const EdgeOnDisk&) const = default;
  // Appends the compact object to out.
  void serialize(std::string& out) const;
};

struct ChunkProvenance {
  std::string connector_id;
  std::string source_uri;

  bool operator==(const ChunkProvenance&) const = default;
  void serialize(std::string& out) const;
};

struct SyncSourceProvenance {
  std::string connector_id;
  std::string source_uri;
  std::string content_hash;
  std::string ingest_status;
  std::optional<std::string> error;
  bool user_deleted = false;
  std::optional<uint64_t> size;
  // Nanoseconds since 1970 UTC; negative before it, and wider than 64 bits
  // so that no file time is out of range.
  std::optional<__int128> mtime_ns;

  bool operator==(const SyncSourceProvenance&) const = default;
  void serialize(std::string& out) const;
};

struct MemoryGroupOnDisk {
  std::string group_id;  // 26-character ULID text
  uint32_t index = 0;
  bool glued = false;
  uint32_t pieces = 0;

  bool operator==(const MemoryGroupOnDisk&) const = default;
  void serialize(std::string& out) const;
};

// Who wrote a memory: the same record a sync operation carries.
using Author = records::Author;
// Appends the compact object of only the members that have a value; "{}"
// when none has.
void serialize(const Author& author, std::string& out);

struct PartitionMetaOnDisk {
  std::string display_name;
  bool archived = false;
  std::optional<std::string> repo_identity;

  bool operator==(const PartitionMetaOnDisk&) const = default;
  void serialize(std::string& out) const;
};

// A kind-2 section: the whole array of edges.
std::string write_edges_json(const std::vector<EdgeOnDisk>& edges);
records::json::JsonResult<std::vector<EdgeOnDisk>> read_edges_json(std::string_view text);

// Whole-text readers of the other section documents.
records::json::JsonResult<ChunkProvenance> read_chunk_provenance_json(std::string_view text);
records::json::JsonResult<SyncSourceProvenance> read_sync_source_provenance_json(std::string_view text);
records::json::JsonResult<MemoryGroupOnDisk> read_memory_group_json(std::string_view text);
records::json::JsonResult<Author> read_author_json(std::string_view text);
records::json::JsonResult<PartitionMetaOnDisk> read_partition_meta_json(std::string_view text);

// The compact text of one record.
template <typename T>
std::string to_json_text(const T& record) {
  std::string out;
  if constexpr (std::is_same_v<T, Author>) {
    serialize(record, out);
  } else {
    record.serialize(out);
  }
  return out;
}

const records::json::RecordDesc<EdgeOnDisk>& edge_on_disk_record();
const records::json::RecordDesc<ChunkProvenance>& chunk_provenance_record();
const records::json::RecordDesc<SyncSourceProvenance>& sync_source_provenance_record();
const records::json::RecordDesc<MemoryGroupOnDisk>& memory_group_record();
const records::json::RecordDesc<PartitionMetaOnDisk>& partition_meta_record();

}  // namespace tq::state

namespace tq::records::json {
TQ_JSON_READ_DECLARE(state::EdgeOnDisk);
TQ_JSON_READ_DECLARE(state::ChunkProvenance);
TQ_JSON_READ_DECLARE(state::SyncSourceProvenance);
TQ_JSON_READ_DECLARE(state::MemoryGroupOnDisk);
TQ_JSON_READ_DECLARE(state::PartitionMetaOnDisk);
}  // namespace tq::records::json
