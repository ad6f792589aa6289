// Chunkers for files whose structure is records or tables rather than prose,
// none of which parses its format: delimited files (CSV, TSV) in batches of
// 100 records under their header line, TOML files in one section per
// "[table]" line, and YAML files in documents and top-level blocks (one per
// top-level key, and list items in blocks of 50). Pure functions; never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/markdown_chunker.h"

namespace tq::ingest {

// Records told apart by counting double quotes (a quoted field may hold line
// breaks, at most 50 lines per record); every piece of kind Table under the
// heading path [the header's first 8 fields].
std::vector<ChunkPiece> chunk_record_batches(std::string_view text, char delimiter);

std::vector<ChunkPiece> toml_sections(std::string_view text);

std::vector<ChunkPiece> yaml_documents(std::string_view text);
// The value part of a "key: value" line (cut before " #", trimmed); none
// without ':'.
std::optional<std::string> yaml_key_value(std::string_view line);

}  // namespace tq::ingest
