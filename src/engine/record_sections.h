// The payloads of a data record's sections as the store operations write and
// read them: tags, edges in both directions, heading path, the provenance
// documents, object type, partition, branch scope, memory group and author,
// and the two record builders of a connector file's commit (a chunk record
// and a source state record). The record frame, the header and the section
// framing are the store module's; the JSON documents' forms are the state
// module's. Encoders cannot fail; decoders look only at the first section
// of their kind and never fail: an absent or unreadable section reads as its
// empty or absent value. Pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/object_key.h"
#include "state/record_sections.h"
#include "store/record.h"

namespace tq::engine {

using state::ChunkProvenance;
using state::EdgeOnDisk;
using state::MemoryGroupOnDisk;
using state::PartitionMetaOnDisk;
using state::SyncSourceProvenance;
using Author = state::Author;
using Sections = std::vector<store::Section>;

using store::SectionKind;
using store::kind_byte;

// One edge as the store keeps it: the other end and the relation's name.
struct Edge {
  ObjectKey to;
  std::string relation_type;
  bool operator==(const Edge&) const = default;
};

inline constexpr std::string_view kSupersedes = "supersedes";
// The tag that marks what the user said in their own words.
inline constexpr std::string_view kRoleUserTag = "role:user";
// Authors' values are cut to this many characters.
inline constexpr size_t kAuthorValueMaxChars = 200;

// --- Encoders -------------------------------------------------------------

// A JSON array of strings, in the caller's order (tags, heading paths).
std::vector<uint8_t> encode_string_list(const std::vector<std::string>& items);
std::vector<uint8_t> encode_tags_section(const std::vector<std::string>& tags);
// The JSON array of EdgeOnDisk, keys as ULID text, in list order.
std::vector<uint8_t> encode_edges_section(const std::vector<Edge>& edges);
// The kind-13 section of one piece of a memory saved in pieces.
store::Section encode_memory_group_section(const ObjectKey& group_id, uint32_t index, bool glued, uint32_t pieces);
// Each present value cut to its first 200 characters; values that are then
// empty count as absent; no section when all four are absent.
std::optional<store::Section> encode_author_section(const Author& author);
// No section for the default partition (sixteen zero bytes).
std::optional<store::Section> encode_partition_section(const ObjectKey& partition);
std::optional<store::Section> encode_branch_scope_section(const std::optional<std::string>& branch);
std::vector<uint8_t> encode_chunk_provenance(const ChunkProvenance& provenance);
std::vector<uint8_t> encode_source_provenance(const SyncSourceProvenance& state);
std::vector<uint8_t> encode_partition_meta(const PartitionMetaOnDisk& meta);

// --- Decoders -------------------------------------------------------------

const store::Section* first_section(const Sections& sections, SectionKind kind);

// A JSON array of strings, or else the payload as text (invalid UTF-8
// replaced) split at commas, each non-empty piece a tag, untrimmed.
std::vector<std::string> decode_tags_section(const Sections& sections);
// Kind 2 (outgoing) or 3 (incoming); entries whose `to` is not a ULID text
// are dropped; an array that does not parse gives nothing.
std::vector<Edge> decode_edges_section(const Sections& sections, SectionKind kind);
// The targets of the outgoing edges whose relation is exactly "supersedes".
std::vector<ObjectKey> decode_supersedes_targets(const Sections& sections);
std::optional<std::string> decode_object_type_section(const Sections& sections);
std::optional<std::string> decode_branch_scope_section(const Sections& sections);
// The kind-11 payload when it is exactly 16 bytes, else the default (zero) id.
ObjectKey decode_partition_section(const Sections& sections);

struct MemoryGroupRef {
  ObjectKey group_id;
  uint32_t index = 0;
  bool operator==(const MemoryGroupRef&) const = default;
};
std::optional<MemoryGroupRef> decode_memory_group_section(const Sections& sections);
struct GroupShape {
  bool glued = false;
  uint32_t pieces = 0;
  bool operator==(const GroupShape&) const = default;
};
GroupShape decode_group_shape_section(const Sections& sections);
bool decode_group_glued(const Sections& sections);

std::optional<Author> decode_author_section(const Sections& sections);
std::optional<ChunkProvenance> decode_chunk_provenance_section(const Sections& sections);
std::optional<SyncSourceProvenance> decode_source_provenance_section(const Sections& sections);
// The (connector_id, source_uri) of a source state record's provenance.
std::optional<std::pair<std::string, std::string>> decode_source_key_section(const Sections& sections);
std::vector<std::string> decode_heading_path_section(const Sections& sections);

struct ChunkOrigin {
  std::vector<std::string> heading_path;
  std::optional<ChunkProvenance> provenance;
};
ChunkOrigin decode_chunk_origin_sections(const Sections& sections);

// The first text section's bytes read as UTF-8, invalid sequences replaced.
std::optional<std::string> decode_text_section(const Sections& sections);

// --- Record builders of a connector file's commit --------------------------

// One record waiting to be committed.
struct PendingRecord {
  uint8_t record_type = store::record_type::kMemory;
  ObjectKey key;
  store::DataBody body;
};

// One piece of a connector file, ready to be stored.
struct SourceChunk {
  std::string text;
  std::vector<std::string> tags;
  std::vector<std::string> heading_path;
  uint8_t block_type = 0;
  bool operator==(const SourceChunk&) const = default;
};

// Whether a chunk's text looks like a prompt injection. Left empty, the
// store applies looks_like_prompt_injection; tests may pass their own.
using InjectionTest = std::function<bool(std::string_view text)>;

// Appends the chunk's memory record: text, tags (when any), heading path
// (when not empty), provenance, partition (unless the default), branch (when
// given) and the fp16 embedding, in this order; flags 0x02, and 0x80 when
// the injection test (or, without one, looks_like_prompt_injection) holds.
// Returns whether it held.
bool build_chunk_record(std::vector<PendingRecord>& out, const SourceChunk& chunk, std::span<const float> embedding,
                        const ChunkProvenance& source, const ObjectKey& partition, const ObjectKey& key,
                        const std::optional<std::string>& branch, const InjectionTest& looks_like_injection);

// Appends a source state record: one provenance section, flags 0, block
// type 255.
void build_source_state_record(std::vector<PendingRecord>& out, const ObjectKey& key,
                               const SyncSourceProvenance& state);

}  // namespace tq::engine
