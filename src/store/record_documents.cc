/*
 * Sorts memory records by where their content came from, which selects their retention window.
 * Each test is one template over the section kinds, with an overload for owned bodies and one for
 * views, so both give the same answer; only provenance bytes are handed to RecordDocuments for
 * reading. Classification first drops other entry types, records without a data body and stubs,
 * then asks for the origin.
 */
#include "store/record_documents.h"

#include <algorithm>

namespace tq::store {

namespace {

// The tests below, over owned sections (DataBody) and sections left in place
// (DataView) alike.
template <class Body>
bool chunk_provenance_in(const Body& body, const RecordDocuments& documents) {
  // Only the first provenance section counts. If it does not read as a chunk's, the record is
  // treated as if it had none.
  const auto* provenance = body.find(SectionKind::Provenance);
  return provenance && documents.chunk_provenance(provenance->bytes).has_value();
}

template <class Body>
bool compressed_section_in(const Body& body) {
  return std::any_of(body.sections.begin(), body.sections.end(),
                     [](const auto& s) { return s.kind == kind_byte(SectionKind::DictCompressed); });
}

template <class Body>
bool stub_shaped(const Body& body) {
  // all_of is true for an empty list, so a record without sections is a stub too. Provenance plus
  // Partition is a stub; adding Text makes it content.
  return std::all_of(body.sections.begin(), body.sections.end(), [](const auto& s) {
    return s.kind == kind_byte(SectionKind::Provenance) || s.kind == kind_byte(SectionKind::Partition);
  });
}

template <class Body>
RecordOrigin origin_of(const Body& body, const RecordDocuments& documents) {
  // The order matters: a connector piece whose content is compressed still counts as a connector
  // piece. Tested the other way round it would get the smaller of the two windows instead of the
  // connector's.
  if (chunk_provenance_in(body, documents)) return RecordOrigin::kConnectorChunk;
  if (compressed_section_in(body)) return RecordOrigin::kCompressed;
  return RecordOrigin::kMemory;
}

template <class Body>
std::optional<RecordOriginClass> origin_class_of(uint8_t entry_record_type, const Body* data,
                                                 const RecordDocuments& documents) {
  if (entry_record_type != record_type::kMemory) return std::nullopt;
  // The null test must come first, as commit and evict records arrive here without a body.
  if (!data || stub_shaped(*data)) return std::nullopt;
  return RecordOriginClass{data->header.deleted_at, origin_of(*data, documents)};
}

}  // namespace

bool has_chunk_provenance(const DataBody& body, const RecordDocuments& documents) {
  return chunk_provenance_in(body, documents);
}
bool has_chunk_provenance(const DataView& body, const RecordDocuments& documents) {
  return chunk_provenance_in(body, documents);
}

bool has_compressed_section(const DataBody& body) { return compressed_section_in(body); }
bool has_compressed_section(const DataView& body) { return compressed_section_in(body); }

bool is_stub_shape(const DataBody& body) { return stub_shaped(body); }
bool is_stub_shape(const DataView& body) { return stub_shaped(body); }

// Does not test that the record is forgotten or still has content: a stub without chunk provenance
// comes out as kMemory.
RecordOrigin forgotten_origin(const DataBody& body, const RecordDocuments& documents) {
  return origin_of(body, documents);
}
RecordOrigin forgotten_origin(const DataView& body, const RecordDocuments& documents) {
  return origin_of(body, documents);
}

std::optional<RecordOriginClass> classify_record_origin(uint8_t entry_record_type, const Record& record,
                                                        const RecordDocuments& documents) {
  return origin_class_of(entry_record_type, as_data(record.body), documents);
}
std::optional<RecordOriginClass> classify_record_origin(uint8_t entry_record_type, const RecordView& record,
                                                        const RecordDocuments& documents) {
  return origin_class_of(entry_record_type, record.is_data ? &record.data : nullptr, documents);
}

}  // namespace tq::store
