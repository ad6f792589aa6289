// The full-text index an open would otherwise build again by tokenising
// every stored text: `fulltext.index` (magic "TQFT") in the store folder,
// the index's image (fts/fts_image.h) under the identity of the tokenizer
// that made it. Every document carries the hash of the text it was made
// from, and an open takes a document only where the record's text, read as
// the open reads it, has that hash, so a record rewritten or changed since
// the file was written is indexed again and nothing else in the store need
// keep the file current. Checked whole by a CRC-32C; a file that is missing,
// damaged, cut short, of another format version or made under another
// tokenizer or normalisation reads as absent. Replaced whole through a
// unique temporary file, a flush and a rename. Only the holder of the store
// lock writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/engine_error.h"
#include "fts/fts_index.h"
#include "store/file_system.h"

namespace tq::store {

inline constexpr std::string_view kStoredTextIndexName = "fulltext.index";
inline constexpr uint16_t kStoredTextIndexFormatVersion = 1;

// The saved index, or none when the file is missing or unusable, or was
// made with another normalisation than `normalize`.
std::optional<fts::FtsIndex> load_stored_text_index(const fs::path& dir, bool normalize, FileSystem& fsys);

// Replaces the file with the index's image.
IoStatus write_stored_text_index(const fs::path& dir, const fts::FtsIndex& index, FileSystem& fsys);

}  // namespace tq::store
