// Small helpers that store and recall operations share: the full text of a
// memory saved in pieces, the edges of a stored record, and a file-extension
// test. Pure functions; own nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/object_key.h"
#include "store/record.h"

namespace tq::models {

// The pieces joined in order, one blank before every piece after the first
// unless its glued flag (glued[i]: piece i follows piece i-1 directly) is set;
// the flag list may be shorter than the piece list.
std::string join_text_parts(const std::vector<std::string>& pieces, const std::vector<bool>& glued);

struct RecordEdge {
  ObjectKey to;
  std::string relation_type;
  bool operator==(const RecordEdge&) const = default;
};

// The edges of the first kind-2 section, then those of the first kind-3
// section, each in stored order. A section that does not read gives no
// edges; an edge whose target is not a ULID is left out.
std::vector<RecordEdge> record_edges(const std::vector<store::Section>& sections);

// Whether the path's extension (after the file name's last dot) equals
// `extension` with ASCII letters compared without case.
bool has_extension_ignoring_case(const std::filesystem::path& path, std::string_view extension);

}  // namespace tq::models
