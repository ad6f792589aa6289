// What the store's upkeep (measurement, placement, compaction) needs to know
// about the small JSON documents inside record sections: a piece's
// provenance, a source record's provenance, a memory group and the edge
// lists. The documents and their one reading rule belong to the engine's
// record payload layer, which hands an implementation of RecordDocuments to
// these modules; this header adds only the record-shape tests built on it.
// Pure; touches no files.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/object_key.h"
#include "store/record.h"
#include "store/segment_stats_cache.h"

namespace tq::store {

// The connector file a piece or a source record belongs to.
struct SourceKey {
  std::string connector_id;
  std::string source_uri;

  auto operator<=>(const SourceKey&) const = default;
  bool operator==(const SourceKey&) const = default;
};

// One edge of an edge section (kind 2 outgoing, kind 3 incoming).
struct EdgeRef {
  ObjectKey to;
  std::string relation;

  bool operator==(const EdgeRef&) const = default;
};

// Implementations must be safe to call from several threads at once: a
// compaction pass copies records without the store lock.
class RecordDocuments {
 public:
  virtual ~RecordDocuments() = default;
  // A memory record's kind-4 section read as ChunkProvenance; none when it
  // does not read.
  virtual std::optional<SourceKey> chunk_provenance(std::span<const uint8_t> section) const = 0;
  // A source record's kind-4 section read as SyncSourceProvenance.
  virtual std::optional<SourceKey> source_provenance(std::span<const uint8_t> section) const = 0;
  // The group id of a kind-13 section read as MemoryGroupOnDisk.
  virtual std::optional<ObjectKey> memory_group_id(std::span<const uint8_t> section) const = 0;
  // The edges of a kind-2 or kind-3 section; empty when it does not read.
  virtual std::vector<EdgeRef> decode_edges(std::span<const uint8_t> section) const = 0;
  // The bytes of an edge section holding exactly these edges, in order.
  virtual std::vector<uint8_t> encode_edges(const std::vector<EdgeRef>& edges) const = 0;
};

// Record-shape tests over sections as they are stored (a compressed section
// is looked at only as its wrapper).

// The first kind-4 section reads as ChunkProvenance.
// Each test has a form over sections left in place (DataView) that answers
// as the one over owned sections.
bool has_chunk_provenance(const DataBody& body, const RecordDocuments& documents);
bool has_chunk_provenance(const DataView& body, const RecordDocuments& documents);
bool has_compressed_section(const DataBody& body);
bool has_compressed_section(const DataView& body);
// Every section is of kind 4 (provenance) or 11 (partition), or there is
// none: a forgotten record that holds no content any more.
bool is_stub_shape(const DataBody& body);
bool is_stub_shape(const DataView& body);
// The retention origin of a forgotten memory record.
RecordOrigin forgotten_origin(const DataBody& body, const RecordDocuments& documents);
RecordOrigin forgotten_origin(const DataView& body, const RecordDocuments& documents);

// Where a memory record's content came from, with its deletion time when it
// was forgotten, for the retention windows and the storage figures.
struct RecordOriginClass {
  std::optional<uint64_t> deleted_at;
  RecordOrigin origin = RecordOrigin::kMemory;

  bool operator==(const RecordOriginClass&) const = default;
};
// For an entry of record type 1 whose record is a data record holding a
// section other than kinds 4 and 11: its deletion time and origin. None for
// everything else (stubs, other record types, commit and evict records).
std::optional<RecordOriginClass> classify_record_origin(uint8_t entry_record_type, const Record& record,
                                                        const RecordDocuments& documents);
std::optional<RecordOriginClass> classify_record_origin(uint8_t entry_record_type, const RecordView& record,
                                                        const RecordDocuments& documents);

}  // namespace tq::store
