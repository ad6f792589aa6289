// Source files cut along their top-level items with tree-sitter: each
// function, type, trait or module of a Rust file, and each function of a
// shell script, becomes its own piece headed by "// <file>:<first>-<last>"
// and labelled by the item ("fn main", "impl Display for Point"); the text
// between items (comments, imports, statements) becomes plain pieces.
// Methods of an impl block are items of their own under the impl's label.
// Texts over 512 KiB, parse failures and files without items fall back to
// line groups. Never fails; owns nothing between calls.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "ingest/markdown_chunker.h"

namespace tq::ingest {

enum class CodeGrammar { Rust, Bash };

inline constexpr size_t kCodeOutlineMaxBytes = 524288;

std::vector<ChunkPiece> code_outline_chunks(const std::filesystem::path& path, std::string_view text,
                                            CodeGrammar grammar);

}  // namespace tq::ingest
