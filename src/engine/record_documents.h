// The engine's reading of the JSON documents inside record sections, handed
// to the store's upkeep (measurement, placement, compaction), which needs to
// know a piece's or a source record's provenance, a memory group and the
// edge lists without owning their forms. Stateless and safe from any thread.
#pragma once

#include "store/record_documents.h"

namespace tq::engine {

class PayloadDocuments final : public store::RecordDocuments {
 public:
  std::optional<store::SourceKey> chunk_provenance(std::span<const uint8_t> section) const override;
  std::optional<store::SourceKey> source_provenance(std::span<const uint8_t> section) const override;
  std::optional<ObjectKey> memory_group_id(std::span<const uint8_t> section) const override;
  std::vector<store::EdgeRef> decode_edges(std::span<const uint8_t> section) const override;
  std::vector<uint8_t> encode_edges(const std::vector<store::EdgeRef>& edges) const override;
};

// The one instance every caller can share.
const store::RecordDocuments& record_documents();

}  // namespace tq::engine
