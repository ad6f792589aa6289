#include "store/record_documents.h"

#include <algorithm>

namespace tq::store {

bool has_chunk_provenance(const DataBody& body, const RecordDocuments& documents) {
  const Section* provenance = body.find(SectionKind::Provenance);
  return provenance && documents.chunk_provenance(provenance->bytes).has_value();
}

bool has_compressed_section(const DataBody& body) {
  return std::any_of(body.sections.begin(), body.sections.end(),
                     [](const Section& s) { return s.kind == kind_byte(SectionKind::DictCompressed); });
}

bool is_stub_shape(const DataBody& body) {
  return std::all_of(body.sections.begin(), body.sections.end(), [](const Section& s) {
    return s.kind == kind_byte(SectionKind::Provenance) || s.kind == kind_byte(SectionKind::Partition);
  });
}

ForgottenOrigin forgotten_origin(const DataBody& body, const RecordDocuments& documents) {
  if (has_chunk_provenance(body, documents)) return ForgottenOrigin::kConnector;
  if (has_compressed_section(body)) return ForgottenOrigin::kUnknown;
  return ForgottenOrigin::kMemory;
}

std::optional<RecordOriginClass> classify_record_origin(uint8_t entry_record_type, const Record& record,
                                                        const RecordDocuments& documents) {
  if (entry_record_type != record_type::kMemory) return std::nullopt;
  const DataBody* data = as_data(record.body);
  if (!data || is_stub_shape(*data)) return std::nullopt;
  return RecordOriginClass{data->header.deleted_at, forgotten_origin(*data, documents)};
}

}  // namespace tq::store
