// The choice of chunker for every text ingest stores: a plain file of a
// folder connector by its extension (Markdown notes, Rust and shell outlines,
// YAML, CSV/TSV, TOML, plain text, documents, canvases, 40 line-grouped code
// and config extensions, words for the rest), a member of a container source
// as a Markdown note or as Markdown. A note of a vault with link graphs gets
// a "Note: <name>" piece first. Never fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/markdown_chunker.h"
#include "sources/source_records.h"

namespace tq::ingest {

std::vector<ChunkPiece> chunk_source_text(const sources::SourceEntry& entry, std::string_view text);
std::vector<ChunkPiece> chunk_by_file_type(const std::filesystem::path& path, std::string_view text);

// The file name's extension (after its last "."; none for a name without one
// or whose only "." is its first character, or that is not UTF-8),
// ASCII-lowercased.
std::optional<std::string> file_extension(const std::filesystem::path& path);

// Whether a member's text is a Markdown note with front matter (its reader
// says so; the Claude Code memory files).
bool is_markdown_note_member(const sources::SourceEntry& entry);

}  // namespace tq::ingest
