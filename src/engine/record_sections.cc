/*
 * Turns typed values into section bytes and back, and assembles the two kinds of record a
 * connector file produces. Encoders write JSON, or copy raw bytes for text, partition and branch.
 * Decoders follow one path: first_section finds the payload by kind, a reader parses it, and the
 * parse error is swallowed into an empty or absent result. The record builders call the encoders
 * and append to the caller's pending list, so the order of calls decides the order of records.
 */
#include "engine/record_sections.h"

#include "engine/payload_documents.h"
#include "engine/prompt_injection.h"
#include "fts/utf8.h"
#include "records/json/json_read.h"
#include "records/json/json_writer.h"
#include "vector/fp16_section.h"

namespace tq::engine {

namespace {

using store::Section;

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The view borrows the section's buffer, so it must not outlive the section or a change to its
// bytes.
std::string_view text_of(const Section& section) {
  return {reinterpret_cast<const char*>(section.bytes.data()), section.bytes.size()};
}

Section section_of(SectionKind kind, std::vector<uint8_t> bytes) { return Section{kind_byte(kind), std::move(bytes)}; }

// The first `max_chars` Unicode scalar values of a UTF-8 text.
std::string first_chars(std::string_view text, size_t max_chars) {
  size_t pos = 0;
  size_t chars = 0;
  // Each step advances by the byte count the decoder returns, so the cut falls between characters.
  // With max_chars 2, a one-byte character followed by a two-byte one ends at byte 3, whatever
  // comes after.
  while (pos < text.size() && chars < max_chars) {
    char32_t cp;
    pos += fts::decode_utf8_at(text, pos, &cp);
    ++chars;
  }
  return std::string(text.substr(0, pos));
}

std::optional<std::string> author_value(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string cut = first_chars(*value, kAuthorValueMaxChars);
  if (cut.empty()) return std::nullopt;
  return cut;
}

// A list as the writer puts plain texts, ["a","b"]: no space, no escape,
// nothing but printable ASCII between the quotes, which JSON reads as the
// bytes themselves. An open reads a million tag lists, nearly all of this
// shape; any other text gives none and goes to the JSON reader.
std::optional<std::vector<std::string>> read_plain_string_list(std::string_view text) {
  // The length test must come first: front() and back() on an empty view are undefined, and one
  // character cannot be both brackets.
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::vector<std::string> out;
  // Index of the closing bracket, which no read below passes. For ["a","b"] end is 8: the first
  // item starts at 2 and its quote is at 3, the comma is at 4, the second item starts at 6, and at
  // reaches 8 after its closing quote, which returns the two items.
  const size_t end = text.size() - 1;
  size_t at = 1;
  if (at == end) return out;
  for (;;) {
    if (text[at] != '"') return std::nullopt;
    const size_t start = ++at;
    for (; at < end && text[at] != '"'; ++at) {
      const auto c = static_cast<unsigned char>(text[at]);
      if (c < 0x20 || c > 0x7E || c == '\\') return std::nullopt;
    }
    // The bracket was reached with the quote still open, so the text is not a plain list.
    if (at == end) return std::nullopt;
    out.emplace_back(text.substr(start, at - start));
    ++at;
    if (at == end) return out;
    // Stepping past the comma must leave something to read, which refuses a trailing comma: in
    // ["a",] the comma is at 4 and the next index, 5, is end.
    if (text[at] != ',' || ++at == end) return std::nullopt;
  }
}

std::optional<std::vector<std::string>> read_string_list(const Section& section) {
  // The test is on the optional, not on the list, so [] is settled here as a present, empty list
  // and is not parsed a second time.
  if (auto plain = read_plain_string_list(text_of(section))) return plain;
  auto read = records::json::read_json<std::vector<std::string>>(text_of(section));
  if (!read.ok()) return std::nullopt;
  return std::move(read).value();
}

}  // namespace

std::vector<uint8_t> encode_string_list(const std::vector<std::string>& items) {
  records::json::JsonWriter w;
  w.begin_array();
  for (const std::string& item : items) w.string(item);
  w.end_array();
  return bytes_of(w.text());
}

std::vector<uint8_t> encode_tags_section(const std::vector<std::string>& tags) { return encode_string_list(tags); }

std::vector<uint8_t> encode_edges_section(const std::vector<Edge>& edges) {
  std::vector<EdgeOnDisk> on_disk;
  on_disk.reserve(edges.size());
  for (const Edge& e : edges) on_disk.push_back(EdgeOnDisk{e.to.to_string(), e.relation_type});
  return bytes_of(state::write_edges_json(on_disk));
}

Section encode_memory_group_section(const ObjectKey& group_id, uint32_t index, bool glued, uint32_t pieces) {
  MemoryGroupOnDisk doc{group_id.to_string(), index, glued, pieces};
  return section_of(SectionKind::MemoryGroup, bytes_of(state::to_json_text(doc)));
}

std::optional<Section> encode_author_section(const Author& author) {
  // The cut values go into a separate Author, so the caller's copy keeps its full texts.
  Author cut;
  cut.client = author_value(author.client);
  cut.session = author_value(author.session);
  cut.account = author_value(author.account);
  cut.device = author_value(author.device);
  if (!cut.client && !cut.session && !cut.account && !cut.device) return std::nullopt;
  return section_of(SectionKind::Author, bytes_of(state::to_json_text(cut)));
}

std::optional<Section> encode_partition_section(const ObjectKey& partition) {
  // Leaving the nil key out loses nothing, because decode_partition_section gives the same key
  // back when the section is absent.
  if (partition.is_nil()) return std::nullopt;
  return section_of(SectionKind::Partition, {partition.bytes.begin(), partition.bytes.end()});
}

// Absent and empty stay distinct: an empty branch name still gets a section, with no bytes, and
// reads back as an empty string rather than as nullopt.
std::optional<Section> encode_branch_scope_section(const std::optional<std::string>& branch) {
  if (!branch) return std::nullopt;
  return section_of(SectionKind::BranchScope, bytes_of(*branch));
}

std::vector<uint8_t> encode_chunk_provenance(const ChunkProvenance& provenance) {
  return bytes_of(state::to_json_text(provenance));
}

std::vector<uint8_t> encode_source_provenance(const SyncSourceProvenance& state) {
  return bytes_of(state::to_json_text(state));
}

std::vector<uint8_t> encode_partition_meta(const PartitionMetaOnDisk& meta) {
  return bytes_of(state::to_json_text(meta));
}

// The pointer leads into the caller's vector and is valid only until that vector changes. Null
// means no section of this kind; a later duplicate is ignored.
const Section* first_section(const Sections& sections, SectionKind kind) {
  for (const Section& s : sections)
    if (s.kind == kind_byte(kind)) return &s;
  return nullptr;
}

std::vector<std::string> decode_tags_section(const Sections& sections) {
  const Section* s = first_section(sections, SectionKind::Tags);
  if (!s) return {};
  if (auto list = read_string_list(*s)) return std::move(*list);
  // Older records carry their tags as one comma-separated text.
  std::string text = fts::utf8_lossy(text_of(*s));
  std::vector<std::string> tags;
  size_t start = 0;
  // Each pass leaves start one past the comma, and the end of the text counts as a last comma. For
  // "a,,b" the pieces begin at 0, 2 and 3; the middle one is empty and skipped, and start then
  // becomes 5, past the size of 4, which ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) tags.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return tags;
}

std::vector<Edge> decode_edges_section(const Sections& sections, SectionKind kind) {
  const Section* s = first_section(sections, kind);
  if (!s) return {};
  auto read = state::read_edges_json(text_of(*s));
  if (!read.ok()) return {};
  std::vector<Edge> edges;
  for (EdgeOnDisk& e : read.value()) {
    if (auto key = ObjectKey::parse(e.to)) edges.push_back(Edge{*key, std::move(e.relation_type)});
  }
  return edges;
}

// Keeps the order of the edge list and does not remove duplicates, so a target named by two such
// edges appears twice.
std::vector<ObjectKey> decode_supersedes_targets(const Sections& sections) {
  std::vector<ObjectKey> targets;
  for (const Edge& e : decode_edges_section(sections, SectionKind::EdgesOut))
    if (e.relation_type == kSupersedes) targets.push_back(e.to);
  return targets;
}

std::optional<std::string> decode_object_type_section(const Sections& sections) {
  const Section* s = first_section(sections, SectionKind::ObjectType);
  if (!s) return std::nullopt;
  return fts::utf8_lossy(text_of(*s));
}

std::optional<std::string> decode_branch_scope_section(const Sections& sections) {
  const Section* s = first_section(sections, SectionKind::BranchScope);
  if (!s) return std::nullopt;
  return fts::utf8_lossy(text_of(*s));
}

ObjectKey decode_partition_section(const Sections& sections) {
  const Section* s = first_section(sections, SectionKind::Partition);
  // The size has to be checked before from_bytes, which receives a bare pointer and cannot know
  // how many bytes stand behind it.
  if (!s || s->bytes.size() != 16) return ObjectKey{};
  return ObjectKey::from_bytes(s->bytes.data());
}

namespace {

// Shared by the reference and the shape decoder. Each call parses the JSON again, so a caller that
// wants both pays for two parses.
std::optional<MemoryGroupOnDisk> read_memory_group(const Sections& sections) {
  const Section* s = first_section(sections, SectionKind::MemoryGroup);
  if (!s) return std::nullopt;
  auto read = state::read_memory_group_json(text_of(*s));
  if (!read.ok()) return std::nullopt;
  return std::move(read).value();
}

}  // namespace

std::optional<MemoryGroupRef> decode_memory_group_section(const Sections& sections) {
  auto doc = read_memory_group(sections);
  if (!doc) return std::nullopt;
  // Only the reference depends on the id. A document with an unreadable group_id gives no
  // reference here, yet decode_group_shape_section still returns its glued flag and piece count.
  auto group_id = ObjectKey::parse(doc->group_id);
  if (!group_id) return std::nullopt;
  return MemoryGroupRef{*group_id, doc->index};
}

GroupShape decode_group_shape_section(const Sections& sections) {
  auto doc = read_memory_group(sections);
  // The default shape, not glued with 0 pieces, stands for a missing or unreadable document, so
  // callers cannot tell that from a document storing those same values.
  if (!doc) return {};
  return GroupShape{doc->glued, doc->pieces};
}

bool decode_group_glued(const Sections& sections) { return decode_group_shape_section(sections).glued; }

std::optional<Author> decode_author_section(const Sections& sections) {
  const Section* s = first_section(sections, SectionKind::Author);
  if (!s) return std::nullopt;
  auto read = state::read_author_json(text_of(*s));
  if (!read.ok()) return std::nullopt;
  return std::move(read).value();
}

// Chunk and source provenance share one section kind, and the section does not say which form it
// holds. The caller must choose the decoder by record type: build_chunk_record writes this form
// into memory records, build_source_state_record the other into source records.
std::optional<ChunkProvenance> decode_chunk_provenance_section(const Sections& sections) {
  const Section* s = first_section(sections, SectionKind::Provenance);
  if (!s) return std::nullopt;
  auto read = parse_chunk_provenance(s->bytes);
  if (!read.ok()) return std::nullopt;
  return std::move(read).value();
}

std::optional<SyncSourceProvenance> decode_source_provenance_section(const Sections& sections) {
  const Section* s = first_section(sections, SectionKind::Provenance);
  if (!s) return std::nullopt;
  auto read = parse_source_provenance(s->bytes);
  if (!read.ok()) return std::nullopt;
  return std::move(read).value();
}

std::optional<std::pair<std::string, std::string>> decode_source_key_section(const Sections& sections) {
  auto state = decode_source_provenance_section(sections);
  if (!state) return std::nullopt;
  return std::make_pair(std::move(state->connector_id), std::move(state->source_uri));
}

// Unlike tags, a heading path has no comma-separated fallback: a payload that is not a JSON string
// list reads as empty.
std::vector<std::string> decode_heading_path_section(const Sections& sections) {
  const Section* s = first_section(sections, SectionKind::HeadingPath);
  if (!s) return {};
  if (auto list = read_string_list(*s)) return std::move(*list);
  return {};
}

// The two parts are read independently, so a damaged provenance does not cost the heading path,
// nor the reverse.
ChunkOrigin decode_chunk_origin_sections(const Sections& sections) {
  return ChunkOrigin{decode_heading_path_section(sections), decode_chunk_provenance_section(sections)};
}

std::optional<std::string> decode_text_section(const Sections& sections) {
  const Section* s = first_section(sections, SectionKind::Text);
  if (!s) return std::nullopt;
  return fts::utf8_lossy(text_of(*s));
}

bool build_chunk_record(std::vector<PendingRecord>& out, const SourceChunk& chunk, std::span<const float> embedding,
                        const ChunkProvenance& source, const ObjectKey& partition, const ObjectKey& key,
                        const std::optional<std::string>& branch, const InjectionTest& looks_like_injection) {
  PendingRecord record;
  record.record_type = store::record_type::kMemory;
  record.key = key;
  store::DataBody& body = record.body;
  // Optional sections are left out rather than written empty, so a section's position varies. With
  // no tags, heading path, partition or branch, provenance is at index 1 and the embedding at 2;
  // readers therefore have to look sections up by kind.
  body.sections.push_back(section_of(SectionKind::Text, bytes_of(chunk.text)));
  if (!chunk.tags.empty()) body.sections.push_back(section_of(SectionKind::Tags, encode_tags_section(chunk.tags)));
  if (!chunk.heading_path.empty())
    body.sections.push_back(section_of(SectionKind::HeadingPath, encode_string_list(chunk.heading_path)));
  body.sections.push_back(section_of(SectionKind::Provenance, encode_chunk_provenance(source)));
  if (auto s = encode_partition_section(partition)) body.sections.push_back(std::move(*s));
  if (auto s = encode_branch_scope_section(branch)) body.sections.push_back(std::move(*s));
  body.sections.push_back(section_of(SectionKind::Embedding, vector::fp16_section_from_f32(embedding)));

  // An empty std::function converts to false and throws when called, so it is tested before use.
  const bool flagged =
      looks_like_injection ? looks_like_injection(chunk.text) : looks_like_prompt_injection(chunk.text);
  body.header.dict_id = 0;
  body.header.vector_eligible = true;
  // A hit only marks the record. It is still appended below, and the caller learns of it from the
  // return value.
  body.header.injection_flagged = flagged;
  body.header.visibility = 0;
  body.header.block_type = chunk.block_type;
  out.push_back(std::move(record));
  return flagged;
}

// The record has no text or embedding section, so its whole content is the state document, which
// decode_source_provenance_section reads back.
void build_source_state_record(std::vector<PendingRecord>& out, const ObjectKey& key,
                               const SyncSourceProvenance& state) {
  PendingRecord record;
  record.record_type = store::record_type::kSource;
  record.key = key;
  record.body.header.block_type = 255;
  record.body.header.visibility = 0;
  record.body.sections.push_back(section_of(SectionKind::Provenance, encode_source_provenance(state)));
  out.push_back(std::move(record));
}

}  // namespace tq::engine
