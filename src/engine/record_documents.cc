/*
 * Adapts single section payloads to the store's RecordDocuments interface. The memory group and
 * edge methods wrap the raw bytes in a one-element section list so that the engine's list-based
 * decoders can be reused, while the provenance methods parse the bytes directly. A document that
 * does not parse comes back as nullopt or an empty list, so a caller cannot tell damaged edges
 * from none.
 */
#include "engine/record_documents.h"

#include "engine/payload_documents.h"
#include "engine/record_sections.h"

namespace tq::engine {

namespace {

Sections one_section(SectionKind kind, std::span<const uint8_t> bytes) {
  return Sections{store::Section{kind_byte(kind), std::vector<uint8_t>(bytes.begin(), bytes.end())}};
}

}  // namespace

std::optional<store::SourceKey> PayloadDocuments::chunk_provenance(std::span<const uint8_t> section) const {
  auto doc = parse_chunk_provenance(section);
  if (!doc.ok()) return std::nullopt;
  return store::SourceKey{std::move(doc->connector_id), std::move(doc->source_uri)};
}

std::optional<store::SourceKey> PayloadDocuments::source_provenance(std::span<const uint8_t> section) const {
  auto doc = parse_source_provenance(section);
  if (!doc.ok()) return std::nullopt;
  return store::SourceKey{std::move(doc->connector_id), std::move(doc->source_uri)};
}

std::optional<ObjectKey> PayloadDocuments::memory_group_id(std::span<const uint8_t> section) const {
  auto group = decode_memory_group_section(one_section(SectionKind::MemoryGroup, section));
  if (!group) return std::nullopt;
  return group->group_id;
}

std::vector<store::EdgeRef> PayloadDocuments::decode_edges(std::span<const uint8_t> section) const {
  std::vector<store::EdgeRef> out;
  // Edges whose target key does not parse are already gone here, so decoding and encoding again
  // can shorten a list.
  for (Edge& e : decode_edges_section(one_section(SectionKind::EdgesOut, section), SectionKind::EdgesOut))
    out.push_back(store::EdgeRef{e.to, std::move(e.relation_type)});
  return out;
}

std::vector<uint8_t> PayloadDocuments::encode_edges(const std::vector<store::EdgeRef>& edges) const {
  std::vector<Edge> list;
  list.reserve(edges.size());
  for (const store::EdgeRef& e : edges) list.push_back(Edge{e.to, e.relation});
  return encode_edges_section(list);
}

const store::RecordDocuments& record_documents() {
  // Built on the first call; C++ makes that initialisation thread-safe.
  static const PayloadDocuments documents;
  return documents;
}

}  // namespace tq::engine
