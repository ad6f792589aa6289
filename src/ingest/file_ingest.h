// The per-file ingest step: one entry of a connector scan (a plain file or a
// container member) read within fixed size caps and stamped, its text
// extracted by file type, vault embeds expanded, tags gathered, secrets
// redacted and the text chunked; then the pieces made into SourceChunk
// records tagged for the connector. The watcher drives it for every entry
// and embeds and commits the chunks (commit_source_chunks_with_partition).
//
// A plain file is opened below its connector root without following links
// (root_files.h); its size cap is compared with fstat of the opened file
// before anything is read, and a file over its cap is never read. Owns the
// process-wide chunk flag counts (one mutex); everything else works on the
// caller's values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/record_sections.h"
#include "ingest/embed_expansion.h"
#include "ingest/markdown_chunker.h"
#include "sources/source_records.h"
#include "base/engine_error.h"

namespace tq::ingest {

inline constexpr uint32_t kIngestFormatVersion = 7;
inline constexpr uint64_t kFileSizeCap = 33554432;        // 32 MiB
inline constexpr uint64_t kDocumentSizeCap = 104857600;   // 100 MiB: PDF, DOCX, PPTX, XLSX
inline constexpr uint64_t kMemberSizeCap = 33554432;

struct FileBytes {
  std::string bytes;
};
struct MemberText {
  std::string identity;  // what the member cap and the stamp are computed over
  std::string text;      // the text to chunk
  std::vector<std::string> tags;
};
struct OversizedFile {
  std::string refusal;
};
using SourceBody = std::variant<FileBytes, MemberText, OversizedFile>;

struct LoadedSource {
  std::optional<__int128> mtime_ns;
  std::string content_stamp;
  std::optional<EmbedExpansion> embeds;
  SourceBody body;
  uint64_t size = 0;
};

struct ExtractedSource {
  std::optional<__int128> mtime_ns;
  uint64_t size = 0;
  std::string content_stamp;
  // The pieces, or the failure text to record for the file.
  std::variant<std::vector<ChunkPiece>, std::string> outcome;
  std::vector<std::string> tags;
};

// Reads the entry within its cap. `settings` are the connector's own (the
// embed expansion lists notes with them).
EngineResult<LoadedSource> load_source_entry(const sources::SourceEntry& entry, const sources::ScanSettings& settings);
// Never fails: every failure becomes the outcome.
ExtractedSource extract_source_file(const sources::SourceEntry& entry, LoadedSource loaded);

// The text of a file's bytes by its extension; NUL characters removed.
EngineResult<std::string> extract_document_text(const std::filesystem::path& path, std::string_view bytes);
// 100 MiB for pdf, docx, pptx and xlsx; 32 MiB otherwise.
uint64_t file_size_cap(const std::filesystem::path& path);
// "<crc32c as 8 hex digits>-v7"; with an expansion stamp, the CRC runs on
// over NUL "embeds" NUL and that stamp too.
std::string content_stamp(std::string_view bytes, const std::optional<EmbedExpansion>& embeds);
// "tag:<tag>" of a Markdown file's front matter and inline tags; none for
// other files.
std::vector<std::string> note_tags_for(const std::filesystem::path& path, std::string_view text);
// Every member; plain files with one of the 52 ingestible extensions.
bool is_ingestible_entry(const sources::SourceEntry& entry);

// Chunk flag counts per connector: (looked like a prompt injection, holds a
// redaction placeholder). Counters only grow.
void record_chunk_flags(std::string_view connector_id, const std::vector<ChunkPiece>& pieces);
std::pair<uint64_t, uint64_t> chunk_flag_counts_for(std::string_view connector_id);

std::vector<engine::SourceChunk> source_chunks_from_pieces(const std::vector<ChunkPiece>& pieces,
                                                           std::string_view connector_id,
                                                           const std::vector<std::string>& file_tags);
// "connector:<id>", the file tags, then the chunk tags of the first
// "sourcekind:" tag's kind (each once).
std::vector<std::string> connector_chunk_tags(std::string_view connector_id, const std::vector<std::string>& file_tags,
                                              const ChunkPiece& piece);

}  // namespace tq::ingest
