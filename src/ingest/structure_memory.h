// The structure memory of a folder connector: one extra source that lists
// the connector's folders and the files in each, so an assistant can recall
// what a connected folder holds even where a file's content is not readable.
// Its manifest hash changes exactly when the set of relative paths changes
// (a file added, removed, moved or renamed), not when content changes.
// Pure functions over the scan's entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/record_sections.h"
#include "sources/source_records.h"

namespace tq::ingest {

inline constexpr std::string_view kStructureTag = "connector-structure";

// The hash alone, to tell whether the stored memory still stands; the
// pieces only when it has to be written again.
std::string structure_manifest_hash(std::string_view connector_id, const std::vector<sources::SourceEntry>& entries);
std::string structure_manifest_text(std::string_view connector_id, const std::vector<sources::SourceEntry>& entries);
std::vector<engine::SourceChunk> structure_chunks(std::string_view connector_id,
                                                  const std::vector<sources::SourceEntry>& entries);

}  // namespace tq::ingest
