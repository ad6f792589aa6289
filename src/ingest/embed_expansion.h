// Embeds of other notes ("![[Note]]", "![[Note#Heading]]", "![[Note#^block]]")
// replaced by the embedded text before a note is chunked, so what the note
// shows is what is stored and found; embeds of attachments are removed. Each
// expansion leaves a stamp line, folded into the note's content stamp, so the
// note is read again when an embedded note changes.
//
// Only notes that the connector's own scan lists (with its exclusions,
// ignore filters and other connectors' nested roots) can be embedded: the
// note index comes from that scan, and notes are read below the root
// without following links (root_files.h). Owns the process-wide note-index
// cache (one mutex, held for a lookup or an insert only; an entry is reused
// for under 2 seconds).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "notes/note_index.h"
#include "sources/source_records.h"

namespace tq::ingest {

inline constexpr size_t kMaxExpandedEmbeds = 20;
inline constexpr size_t kEmbeddedTextMaxChars = 20000;

struct EmbedExpansion {
  std::string text;        // the note with its note embeds replaced
  std::string stamp_text;  // one line per expanded or missing embed
  uint32_t unresolved = 0;
  bool operator==(const EmbedExpansion&) const = default;
};

using NoteTextReader = std::function<std::optional<std::string>(std::string_view relative_path)>;

// None when the text has no "![[" or the vault root cannot be derived from
// the note's full and relative paths.
std::optional<EmbedExpansion> expand_vault_embeds(const std::filesystem::path& full_path,
                                                  std::string_view relative_path, std::string_view text,
                                                  const sources::ScanSettings& settings);

EmbedExpansion expand_note_embeds(std::string_view text, std::string_view relative_path, const notes::NoteIndex& index,
                                  const NoteTextReader& read_note);

// The vault's note index from the connector's scan, cached for under 2
// seconds unless `refresh`.
std::shared_ptr<const notes::NoteIndex> vault_note_index(const std::filesystem::path& root, bool refresh,
                                                         const sources::ScanSettings& settings);

// A note's text below the root (at most 2,000,000 bytes, invalid UTF-8
// replaced), or none.
std::optional<std::string> read_vault_note(const std::filesystem::path& root, std::string_view relative_path);

}  // namespace tq::ingest
