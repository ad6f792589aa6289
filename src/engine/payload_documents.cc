/*
 * Each parser views the section's bytes as text without copying them, passes them to the matching
 * JSON reader, and reduces the answer to a value or a description of the refusal.
 */
#include "engine/payload_documents.h"

#include <string_view>

namespace tq::engine {

namespace {

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Consumes the reader's result: a value is moved out, while an error keeps only its text, so
// callers cannot branch on the kind of refusal.
template <typename T>
Result<T, std::string> refusal_as_text(records::json::JsonResult<T> read) {
  if (read.ok()) return std::move(read).value();
  return make_err(read.error().to_string());
}

}  // namespace

Result<state::PartitionMetaOnDisk, std::string> parse_partition_meta(std::span<const uint8_t> bytes) {
  return refusal_as_text(state::read_partition_meta_json(as_text(bytes)));
}

Result<state::SyncSourceProvenance, std::string> parse_source_provenance(std::span<const uint8_t> bytes) {
  return refusal_as_text(state::read_sync_source_provenance_json(as_text(bytes)));
}

Result<state::ChunkProvenance, std::string> parse_chunk_provenance(std::span<const uint8_t> bytes) {
  return refusal_as_text(state::read_chunk_provenance_json(as_text(bytes)));
}

}  // namespace tq::engine
