/*
 * Sends each text to one chunker and returns its pieces. A container member is decided by its note
 * flag alone; other entries go by file extension, and a Markdown or canvas file can then get a
 * title piece in front. The extension branches run in order and the first match returns, so the
 * line-grouped list is searched only after the formats with their own chunker, and word grouping
 * takes what remains.
 */
#include "ingest/chunk_dispatch.h"

#include <array>

#include "base/text.h"
#include "ingest/code_outline.h"
#include "ingest/link_graph.h"
#include "ingest/record_chunkers.h"
#include "ingest/vault_note_chunker.h"
#include "notes/canvas_text.h"
#include "notes/note_index.h"
#include "notes/text_scan.h"

namespace tq::ingest {

namespace {

// The size must match the entries: a spare slot would be an empty string and so match a file
// without an extension.
constexpr std::array<std::string_view, 40> kLineGroupedExtensions = {
    "rs", "py", "js",  "jsx", "ts",   "tsx",  "go",  "java", "kt",   "c",   "h",    "cpp", "hpp", "cc",
    "cs", "rb", "php", "swift", "m",  "mm",   "scala", "lua", "pl",  "r",   "sh",   "bash", "zsh", "ps1",
    "sql", "json", "yaml", "yml", "toml", "ini", "cfg", "conf", "css", "scss", "xml", "log",
};

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  // The length test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && base::equals_ignore_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

std::optional<std::string> file_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  // ".bashrc" has no extension, "a.tar.gz" gives "gz", and "a." gives an empty one, which
  // chunk_by_file_type treats like none.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!base::is_valid_utf8(ext)) return std::nullopt;
  return base::ascii_lower(ext);
}

bool is_markdown_note_member(const sources::SourceEntry& entry) {
  return entry.member && entry.member->markdown_note;
}

std::vector<ChunkPiece> chunk_by_file_type(const std::filesystem::path& path, std::string_view raw_text) {
  const std::string text = models::normalize_lone_cr(raw_text);
  const std::string ext = file_extension(path).value_or("");
  if (ext == "md" || ext == "markdown") return chunk_vault_note(text);
  if (ext == "rs") return code_outline_chunks(path, text, CodeGrammar::Rust);
  if (ext == "sh" || ext == "bash") return code_outline_chunks(path, text, CodeGrammar::Bash);
  if (ext == "yml" || ext == "yaml") return yaml_documents(text);
  if (ext == "csv") return chunk_record_batches(text, ',');
  if (ext == "tsv") return chunk_record_batches(text, '\t');
  if (ext == "toml") return toml_sections(text);
  if (ext == "txt") return chunk_markdown(text, false);
  if (ext == "pdf" || ext == "docx" || ext == "pptx" || ext == "xlsx") return chunk_markdown(text, true);
  if (ext == "canvas") {
    const std::optional<std::string> canvas = notes::canvas_text(text);
    // When canvas_text gives nothing there are no pieces, so chunk_source_text adds no title piece
    // either.
    if (!canvas) return {};
    return chunk_markdown(*canvas, true);
  }
  for (std::string_view grouped : kLineGroupedExtensions) {
    if (ext == grouped) return models::code_line_groups(text);
  }
  return models::word_groups(text);
}

std::vector<ChunkPiece> chunk_source_text(const sources::SourceEntry& entry, std::string_view text) {
  if (entry.member) {
    if (is_markdown_note_member(entry)) return chunk_vault_note(text);
    return chunk_markdown(text, true);
  }
  std::vector<ChunkPiece> pieces = chunk_by_file_type(entry.path, text);
  const std::string_view relative = entry.source_uri;
  // The empty test keeps a file that gave no pieces from being stored as a title alone. The name
  // is checked before the vault root is worked out and its link graph setting is asked for.
  if (pieces.empty() || !(ends_with_ci(relative, ".md") || ends_with_ci(relative, ".canvas"))) return pieces;
  const std::optional<std::filesystem::path> root = notes::strip_relative_suffix(entry.path, relative);
  if (!root || !link_graph_enabled(*root)) return pieces;
  const std::string name = note_title(relative);
  if (notes::is_blank(name)) return pieces;
  pieces.insert(pieces.begin(), ChunkPiece{"Note: " + name, {}, PieceKind::Text});
  return pieces;
}

}  // namespace tq::ingest
