// Where a stored record came from, for the store's storage statistics: a
// piece of a connector source, a record with a dictionary-compressed
// section, or any other memory. Decided from the record's key index type
// and its sections as stored (a compressed section is looked at only as a
// wrapper, never expanded). Pure; allocates only while it reads one
// provenance payload.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

namespace tq::state {

enum class RecordOrigin : uint8_t {
  kMemory = 0,
  kConnectorChunk = 1,
  kCompressed = 2,
};

struct ClassifiedOrigin {
  std::optional<uint64_t> deleted_at;  // the record header's deletion time
  RecordOrigin origin = RecordOrigin::kMemory;

  bool operator==(const ClassifiedOrigin&) const = default;
};

namespace origin_inputs {
inline constexpr uint8_t kMemoryRecordType = 1;
inline constexpr uint8_t kProvenanceSection = 4;
inline constexpr uint8_t kPartitionIdSection = 11;
inline constexpr uint8_t kDictCompressedSection = 14;
}  // namespace origin_inputs

// True when the payload reads as a ChunkProvenance document.
bool reads_as_chunk_provenance(std::string_view payload);

// The origin of one record. entry_record_type is the key index entry's
// record type; is_data_body is false for commit and eviction records;
// sections is the data body's sections in stored order, each with a kind
// byte (`kind`) and its payload bytes (`bytes`, contiguous). Nothing for
// records that are not memories, have no sections, or are made only of
// provenance and partition sections (a connector's per-file source record).
template <typename Sections>
std::optional<ClassifiedOrigin> classify_record_origin(uint8_t entry_record_type, bool is_data_body,
                                                       std::optional<uint64_t> deleted_at, const Sections& sections) {
  using namespace origin_inputs;
  if (entry_record_type != kMemoryRecordType || !is_data_body) return std::nullopt;
  if (std::begin(sections) == std::end(sections)) return std::nullopt;
  bool only_source_shape = true;
  bool compressed = false;
  decltype(&*std::begin(sections)) provenance = nullptr;  // the first provenance section
  for (const auto& section : sections) {
    uint8_t kind = section.kind;
    if (kind != kProvenanceSection && kind != kPartitionIdSection) only_source_shape = false;
    if (kind == kDictCompressedSection) compressed = true;
    if (kind == kProvenanceSection && provenance == nullptr) provenance = &section;
  }
  if (only_source_shape) return std::nullopt;
  if (provenance != nullptr) {
    std::string_view payload(reinterpret_cast<const char*>(std::data(provenance->bytes)), std::size(provenance->bytes));
    if (reads_as_chunk_provenance(payload)) return ClassifiedOrigin{deleted_at, RecordOrigin::kConnectorChunk};
  }
  return ClassifiedOrigin{deleted_at, compressed ? RecordOrigin::kCompressed : RecordOrigin::kMemory};
}

}  // namespace tq::state
