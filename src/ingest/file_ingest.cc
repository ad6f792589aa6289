/*
 * Ingest runs in two stages, loading and extraction, so that a caller has the content stamp in
 * hand before the costlier extraction. Loading reads a plain file or a container member, expands a
 * note's embeds and computes the stamp. Extraction consumes the loaded value and turns it into
 * text, tags, redacted text and pieces, or into a failure text. The pieces are then counted for
 * flags and made into tagged chunk records by separate calls. The flag counts are the only state
 * shared between threads and have their own mutex.
 */
#include "ingest/file_ingest.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "base/crc32c.h"
#include "base/text.h"
#include "engine/prompt_injection.h"
#include "fts/utf8.h"
#include "ingest/chunk_dispatch.h"
#include "ingest/exported_memory.h"
#include "ingest/root_files.h"
#include "ingest/walk_rules.h"
#include "models/text_pieces.h"
#include "notes/note_tags.h"
#include "notes/vault_paths.h"
#include "secret_scan/secret_scan.h"
#include "sources/html_text.h"
#include "sources/member_helpers.h"
#include "sources/office_text.h"
#include "sources/pdf_text.h"
#include "sources/source_kind.h"
#include "sources/xlsx_text.h"

namespace tq::ingest {

namespace fs = std::filesystem;

namespace {

// Compared with the result of file_extension as it stands, so entries are written without the dot.
// The array size must follow the list: too many entries do not compile, and too few leave empty
// strings at the end.
constexpr std::array<std::string_view, 52> kIngestibleExtensions = {
    "md",  "markdown", "txt",  "canvas", "docx", "pptx", "xlsx", "pdf", "rs",   "py",   "js",  "jsx", "ts",
    "tsx", "go",       "java", "kt",     "c",    "h",    "cpp",  "hpp", "cc",   "cs",   "rb",  "php", "swift",
    "m",   "mm",       "scala", "lua",   "pl",   "r",    "sh",   "bash", "zsh", "ps1",  "sql", "json", "yaml",
    "yml", "toml",     "ini",  "cfg",    "conf", "css",  "scss", "html", "htm", "xml",  "csv", "tsv", "log",
};

// The standard to_string has no overload for 128-bit integers, so the digits are collected from
// the last to the first and reversed. For -120 the buffer holds "021-" before the reversal.
std::string decimal(__int128 value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  // Adding one before negating and again after the conversion avoids overflow for the smallest
  // value, whose positive counterpart does not fit the signed type.
  unsigned __int128 v = negative ? static_cast<unsigned __int128>(-(value + 1)) + 1 : static_cast<unsigned __int128>(value);
  std::string digits;
  while (v != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  if (negative) digits.push_back('-');
  return {digits.rbegin(), digits.rend()};
}

void remove_nul(std::string& text) { text.erase(std::remove(text.begin(), text.end(), '\0'), text.end()); }

bool is_office_or_pdf(const std::optional<std::string>& ext) {
  return ext && (*ext == "pdf" || *ext == "docx" || *ext == "pptx" || *ext == "xlsx");
}

bool is_markdown_path(const fs::path& path) {
  const std::optional<std::string> ext = file_extension(path);
  return ext && (*ext == "md" || *ext == "markdown");
}

struct FlagCounts {
  uint64_t flagged = 0;
  uint64_t redacted = 0;
};
std::mutex& flags_mutex() {
  static std::mutex m;
  return m;
}
// The transparent comparison lets a string_view be looked up without building a std::string.
std::map<std::string, FlagCounts, std::less<>>& flag_counts() {
  static std::map<std::string, FlagCounts, std::less<>> counts;
  return counts;
}

// Reads one file below its connector root. An oversized file is a successful load with a refusal
// as its body; an error is returned only when the root, the opening or the reading fails.
EngineResult<LoadedSource> load_plain_file(const sources::SourceEntry& entry, const sources::ScanSettings& settings) {
  fs::path root = entry.root;
  // An entry without a root gets it by taking the relative source path off the end of the full
  // path. If the two do not fit together there is no folder to confine the read to, so the load
  // stops.
  if (root.empty()) {
    std::optional<fs::path> derived = notes::strip_relative_suffix(entry.path, path_bytes_of_source_uri(entry.source_uri));
    if (!derived) return make_err(EngineError::io(IoError(IoErrorKind::InvalidInput, entry.path.string() + ": no connector root")));
    root = std::move(*derived);
  }
  auto file = open_file_below(root, entry.source_uri);
  if (!file.ok()) return make_err(EngineError::io(std::move(file).error()));
  LoadedSource loaded;
  loaded.size = static_cast<uint64_t>(file->st.st_size);
  loaded.mtime_ns = mtime_ns_of(file->st);
  const uint64_t cap = file_size_cap(entry.path);
  // Records the refusal in place of the content. The bytes are not available for a checksum here,
  // so the stamp is made of size and modification time, and a change in either gives a new stamp.
  const auto refuse = [&](uint64_t size) {
    loaded.size = size;
    loaded.body = OversizedFile{std::to_string(size) + " bytes, over the " + std::to_string(cap) +
                                "-byte size cap for this file type; refusing to read it (a resident daemon reading an "
                                "arbitrarily large file into memory can OOM the whole process)"};
    loaded.content_stamp = "oversized:" + std::to_string(size) + ":" + decimal(loaded.mtime_ns.value_or(0));
    return loaded;
  };
  if (loaded.size > cap) return refuse(loaded.size);
  auto bytes = read_opened_file(*file, cap);
  if (!bytes.ok()) return make_err(EngineError::io(std::move(bytes).error()));
  // A file that grew past its cap while it was read is refused like one
  // that was over it from the start.
  if (bytes->size() > cap) return refuse(bytes->size());
  // Embeds are expanded while loading, not while extracting, because the stamp below has to cover
  // the embedded notes too.
  if (is_markdown_path(entry.path) && bytes->size() > 2 && bytes->find("![[") != std::string::npos) {
    std::optional<EmbedExpansion> embeds = expand_vault_embeds(entry.path, entry.source_uri, fts::utf8_lossy(*bytes), settings);
    if (embeds) loaded.embeds = std::move(embeds);
  }
  // The stamp has to be computed before the next line moves the bytes away.
  loaded.content_stamp = content_stamp(*bytes, loaded.embeds);
  loaded.body = FileBytes{std::move(*bytes)};
  return loaded;
}

// Size and modification time come from the file at the entry's path, while the stamp covers the
// member's own raw content. A change elsewhere in the container thus leaves this member's stamp
// alone.
EngineResult<LoadedSource> load_member(const sources::SourceEntry& entry) {
  struct stat st {};
  if (::stat(entry.path.c_str(), &st) != 0) return make_err(EngineError::io(IoError::from_os(errno, entry.path.string())));
  const std::string slug(entry.member->kind);
  const sources::SourceKind* kind = sources::source_kind_for_slug(slug);
  if (!kind) return make_err(EngineError::config("unknown source kind " + slug));
  // The optional lets the result be built inside the try block and still be used after it.
  std::optional<EngineResult<sources::MemberContent>> read;
  try {
    // An exception from a reader is turned into an ordinary error here, so one bad member does not
    // unwind the caller.
    read.emplace(kind->read_member(entry));
  } catch (...) {
    return make_err(EngineError(EngineError::Kind::DocumentExtraction, "the " + slug + " reader panicked on a member"));
  }
  if (!read->ok()) return make_err(std::move(*read).error());
  sources::MemberContent content = std::move(*read).value();
  if (EngineStatus size = sources::check_member_size(content.raw.size()); !size.ok()) return make_err(size.error());
  LoadedSource loaded;
  loaded.size = static_cast<uint64_t>(st.st_size);
  loaded.mtime_ns = mtime_ns_of(st);
  // The suffix is the reader's parser id, not the ingest format version used for plain files, so a
  // new id gives every member of that kind a new stamp.
  loaded.content_stamp = base::lower_hex8(base::crc32c(content.raw.data(), content.raw.size())) + "-" + std::string(kind->parser_id());
  loaded.body = MemberText{std::move(content.raw), std::move(content.text), std::move(content.tags)};
  return loaded;
}

}  // namespace

uint64_t file_size_cap(const fs::path& path) { return is_office_or_pdf(file_extension(path)) ? kDocumentSizeCap : kFileSizeCap; }

std::string content_stamp(std::string_view bytes, const std::optional<EmbedExpansion>& embeds) {
  uint32_t crc = base::crc32c(bytes.data(), bytes.size());
  // An expansion with an empty stamp text, as when a note embeds nothing but attachments, gives
  // the same stamp as no expansion at all.
  if (embeds && !embeds->stamp_text.empty()) {
    // The array is spelled out character by character, so sizeof is exactly 8 and no terminating
    // NUL is added. Changing these bytes would change the stamp of each note with stamped embeds.
    static constexpr char kMarker[] = {'\0', 'e', 'm', 'b', 'e', 'd', 's', '\0'};
    crc = base::crc32c_extend(crc, kMarker, sizeof kMarker);
    crc = base::crc32c_extend(crc, embeds->stamp_text.data(), embeds->stamp_text.size());
  }
  return base::lower_hex8(crc) + "-v" + std::to_string(kIngestFormatVersion);
}

EngineResult<LoadedSource> load_source_entry(const sources::SourceEntry& entry, const sources::ScanSettings& settings) {
  return entry.member ? load_member(entry) : load_plain_file(entry, settings);
}

// Picks the reader by extension. Anything that is neither a document nor HTML, a path without an
// extension included, is decoded as plain text.
EngineResult<std::string> extract_document_text(const fs::path& path, std::string_view bytes) {
  const std::optional<std::string> ext = file_extension(path);
  EngineResult<std::string> text = std::string();
  if (is_office_or_pdf(ext)) {
    // The cap is tested again here because this function can be called with bytes that did not
    // come through load_source_entry.
    if (bytes.size() > kDocumentSizeCap) {
      return make_err(EngineError(EngineError::Kind::DocumentExtraction,
                                  std::to_string(bytes.size()) + " bytes, over the " + std::to_string(kDocumentSizeCap) +
                                      "-byte cap for Office/PDF extraction; refusing"));
    }
    // The extension can be dereferenced without a test, since is_office_or_pdf is true only when
    // there is one.
    if (*ext == "pdf") {
      text = sources::extract_pdf_text(bytes);
    } else if (*ext == "docx") {
      text = sources::docx_text(bytes);
    } else if (*ext == "pptx") {
      text = sources::pptx_text(bytes);
    } else {
      text = sources::xlsx_text(bytes);
    }
  } else if (ext && (*ext == "html" || *ext == "htm")) {
    text = sources::html_to_text(models::decode_text_file(bytes));
  } else {
    text = models::decode_text_file(bytes);
  }
  if (text.ok()) remove_nul(*text);
  return text;
}

std::vector<std::string> note_tags_for(const fs::path& path, std::string_view text) {
  if (!is_markdown_path(path)) return {};
  return notes::note_tags(text);
}

// Members pass whatever their path looks like, because their kind's reader supplies the text, not
// the file extension.
bool is_ingestible_entry(const sources::SourceEntry& entry) {
  if (entry.member) return true;
  const std::optional<std::string> ext = file_extension(entry.path);
  return ext && std::find(kIngestibleExtensions.begin(), kIngestibleExtensions.end(), *ext) != kIngestibleExtensions.end();
}

// Takes the loaded value by copy or move and empties it as it goes. Time, size and stamp are set
// first, so they are present on the failure paths too.
ExtractedSource extract_source_file(const sources::SourceEntry& entry, LoadedSource loaded) {
  ExtractedSource out;
  out.mtime_ns = loaded.mtime_ns;
  out.size = loaded.size;
  out.content_stamp = std::move(loaded.content_stamp);
  std::string text;
  if (auto* bytes = std::get_if<FileBytes>(&loaded.body)) {
    auto extracted = extract_document_text(entry.path, bytes->bytes);
    // For a note with embeds this extraction is also run, and its failure ends the work even
    // though the expanded text would have been used.
    if (!extracted.ok()) {
      out.outcome = extracted.error().to_string();
      return out;
    }
    // The embed text is built from the raw note bytes and the embedded
    // notes, so it needs the same NUL removal as the extracted text.
    text = loaded.embeds ? std::move(loaded.embeds->text) : std::move(extracted).value();
    remove_nul(text);
    // Tags are read from the text after expansion, so inline tags inside an embedded passage count
    // for this note as well.
    out.tags = note_tags_for(entry.path, text);
  } else if (auto* member = std::get_if<MemberText>(&loaded.body)) {
    text = std::move(member->text);
    remove_nul(text);
    out.tags = sources::ingest_item_tags(entry, member->tags);
  } else {
    out.outcome = std::get<OversizedFile>(loaded.body).refusal;
    return out;
  }
  // An exported memory still waiting for review gives no pieces: the
  // inbox, not a folder, is where it is approved.
  if (!entry.member && is_markdown_path(entry.path) && is_exported_pending_memory(text)) {
    out.tags.clear();
    // An empty list of pieces is a success with nothing to store, unlike the string alternative,
    // which stands for a failure.
    out.outcome = std::vector<ChunkPiece>();
    return out;
  }
  // Redaction works on the whole text before it is cut, so a secret that would straddle two pieces
  // is still seen in one. The tags must be gathered by then, because they are passed in.
  text = secret_scan::redact_secrets(std::move(text), out.tags);
  out.outcome = chunk_source_text(entry, text);
  return out;
}

// Counts pieces, not matches: a piece with three redaction marks adds one. The scan runs before
// the lock is taken, so other threads wait only for the addition.
void record_chunk_flags(std::string_view connector_id, const std::vector<ChunkPiece>& pieces) {
  uint64_t flagged = 0;
  uint64_t redacted = 0;
  for (const ChunkPiece& piece : pieces) {
    if (engine::looks_like_prompt_injection(piece.text)) ++flagged;
    if (piece.text.find(secret_scan::kRedactedMark) != std::string::npos) ++redacted;
  }
  // A connector without hits gets no entry in the map; chunk_flag_counts_for reports it as two
  // zeros.
  if (flagged == 0 && redacted == 0) return;
  std::lock_guard lock(flags_mutex());
  auto it = flag_counts().find(connector_id);
  if (it == flag_counts().end()) it = flag_counts().emplace(std::string(connector_id), FlagCounts{}).first;
  it->second.flagged += flagged;
  it->second.redacted += redacted;
}

std::pair<uint64_t, uint64_t> chunk_flag_counts_for(std::string_view connector_id) {
  std::lock_guard lock(flags_mutex());
  const auto it = flag_counts().find(connector_id);
  if (it == flag_counts().end()) return {0, 0};
  return {it->second.flagged, it->second.redacted};
}

// The connector tag comes first, then the file tags in their given order. A kind's extra tag is
// added only if it is not in the list yet.
std::vector<std::string> connector_chunk_tags(std::string_view connector_id, const std::vector<std::string>& file_tags,
                                              const ChunkPiece& piece) {
  std::vector<std::string> tags;
  tags.reserve(file_tags.size() + 2);
  tags.push_back("connector:" + std::string(connector_id));
  tags.insert(tags.end(), file_tags.begin(), file_tags.end());
  const auto kind_tag = std::find_if(file_tags.begin(), file_tags.end(),
                                     [](const std::string& t) { return t.starts_with("sourcekind:"); });
  if (kind_tag == file_tags.end()) return tags;
  // 11 is the length of "sourcekind:", so "sourcekind:abc" gives the slug "abc".
  const sources::SourceKind* kind = sources::source_kind_for_slug(std::string_view(*kind_tag).substr(11));
  if (!kind) return tags;
  for (std::string& extra : kind->chunk_tags(piece.heading_path, piece.text)) {
    if (std::find(tags.begin(), tags.end(), extra) == tags.end()) tags.push_back(std::move(extra));
  }
  return tags;
}

std::vector<engine::SourceChunk> source_chunks_from_pieces(const std::vector<ChunkPiece>& pieces,
                                                           std::string_view connector_id,
                                                           const std::vector<std::string>& file_tags) {
  std::vector<engine::SourceChunk> chunks;
  chunks.reserve(pieces.size());
  for (const ChunkPiece& piece : pieces) {
    // Tags are worked out per piece, since the extra ones depend on its heading path and text. The
    // order of the values must match the fields of SourceChunk.
    chunks.push_back(engine::SourceChunk{piece.text, connector_chunk_tags(connector_id, file_tags, piece), piece.heading_path,
                                         static_cast<uint8_t>(piece.kind)});
  }
  return chunks;
}

}  // namespace tq::ingest
