/*
 * Expansion has two layers: a pass over the text that is handed a note index and a reader, and a
 * wrapper that supplies both from the vault on disk. The wrapper takes the index from a
 * short-lived cache and runs the pass; if some target was not found, it scans again and repeats
 * the pass when the number of notes has changed. The new text and its stamp text grow together in
 * one pass and belong together. Inserted text is not searched for further embeds, so expansion
 * goes one level deep and cannot loop. The cache map is shared between threads and touched under
 * its mutex.
 */
#include "ingest/embed_expansion.h"

#include <chrono>
#include <map>
#include <mutex>

#include "base/crc32c.h"
#include "base/text.h"
#include "ingest/exported_memory.h"
#include "base/unicode_case.h"
#include "fts/utf8.h"
#include "ingest/connector_file_rules.h"
#include "ingest/connector_scan.h"
#include "ingest/link_graph.h"
#include "ingest/root_files.h"
#include "notes/frontmatter.h"
#include "notes/note_text.h"
#include "notes/text_scan.h"
#include "notes/vault_paths.h"

namespace tq::ingest {

namespace fs = std::filesystem;

namespace {

// The age is measured on the steady clock, so a change of the system time cannot make an entry
// look fresh or stale. Callers share ownership of the index and can go on using it after the entry
// has been replaced.
struct CachedIndex {
  std::chrono::steady_clock::time_point built;
  std::shared_ptr<const notes::NoteIndex> index;
};

std::mutex& index_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, CachedIndex>& index_cache() {
  static std::map<std::string, CachedIndex> cache;
  return cache;
}

// The cache key: the root and every setting that changes what its scan lists.
std::string cache_key(const fs::path& root, const sources::ScanSettings& settings) {
  std::string key = root.string();
  // A NUL cannot occur in a file name, so neighbouring parts cannot run together. The letter in
  // front keeps the lists apart: excluding "a" adds NUL "xa", including it adds NUL "ia".
  const auto add = [&](std::string_view part) {
    key.push_back('\0');
    key.append(part);
  };
  for (const std::string& s : settings.exclude_folders) add("x" + s);
  for (const std::string& s : settings.include_folders) add("i" + s);
  for (const fs::path& p : settings.nested_roots) add("n" + p.string());
  // The settings' kind is not part of the key, because vault_note_index clears it before it scans.
  add(settings.use_gitignore ? "g1" : "g0");
  return key;
}

// Judges by the ending alone: at most five ASCII letters or digits after the last dot, other than
// "md" in either case. "pic.png" counts as an attachment; "Plan", "Plan.MD" and "Board.canvas"
// (six letters) do not.
bool is_attachment_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() > 5 || base::equals_ignore_ascii_case(ext, "md")) return false;
  return std::all_of(ext.begin(), ext.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Finds the first line that ends with "^id", trailing space aside, and returns the paragraph up to
// and including that line. None means that no line carries the marker.
std::optional<std::string> select_block(std::string_view body, std::string_view id) {
  const std::string marker = "^" + std::string(id);
  const std::vector<std::string_view> lines = notes::split_lines(body);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!base::trim_trailing_unicode_space(lines[i]).ends_with(marker)) continue;
    size_t first = i;
    while (first > 0 && !notes::is_blank(lines[first - 1])) --first;
    std::string block;
    for (size_t k = first; k <= i; ++k) {
      if (k > first) block.push_back('\n');
      block.append(lines[k]);
    }
    for (size_t at = block.find(marker); at != std::string::npos; at = block.find(marker, at)) block.erase(at, marker.size());
    return std::string(base::trim_trailing_unicode_space(block));
  }
  return std::nullopt;
}

// Returns the section from the first matching heading up to the next heading of the same or a
// higher rank, the heading line included. For a level 2 match, a level 3 heading stays inside and
// a level 2 or level 1 heading ends it.
std::optional<std::string> select_heading(std::string_view body, std::string_view heading) {
  // Both sides are trimmed and brought to NFC, so an accented letter matches whether it is stored
  // as one code point or two. Letter case still has to agree.
  const std::string key = base::normalize_nfc(base::trim_unicode_space(heading));
  std::string section;
  std::optional<size_t> level;
  for (std::string_view line : notes::split_lines(body)) {
    const std::optional<notes::HeadingMarks> h = notes::heading_marks(line);
    if (!level) {
      if (!h || base::normalize_nfc(base::trim_unicode_space(h->rest)) != key) continue;
      level = h->level;
    } else if (h && h->level <= *level) {
      break;
    }
    section.append(line);
    section.push_back('\n');
  }
  if (!level) return std::nullopt;
  return section;
}

// Counts code points, not bytes, so the cut does not fall inside a multi-byte character. A byte
// that does not decode counts as one character, which also keeps the loop moving.
std::string first_chars(std::string_view text, size_t max_chars) {
  size_t pos = 0;
  for (size_t n = 0; n < max_chars && pos < text.size(); ++n) {
    char32_t c;
    const size_t len = base::decode_utf8_at(text, pos, c);
    pos += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, pos));
}

std::string_view line_content(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::string> read_vault_note(const fs::path& root, std::string_view relative_path) {
  auto file = open_file_below(root, relative_path);
  // The size is tested before reading, to avoid loading a huge file, and again afterwards, because
  // the file may have grown in between.
  if (!file.ok() || static_cast<uint64_t>(file->st.st_size) > kNoteTextMaxBytes) return std::nullopt;
  auto bytes = read_opened_file(*file, kNoteTextMaxBytes);
  if (!bytes.ok() || bytes->size() > kNoteTextMaxBytes) return std::nullopt;
  std::string text = fts::utf8_lossy(*bytes);
  // Embedded nowhere, as it is read nowhere: an exported memory waiting for
  // review reaches clients only once approved.
  if (is_exported_pending_memory(text)) return std::nullopt;
  return text;
}

// Copies the text line by line and replaces embeds as it meets them. An embed that is skipped
// through a `continue` after its brackets are parsed disappears from the text, since only the
// parts between embeds are copied.
EmbedExpansion expand_note_embeds(std::string_view text, std::string_view relative_path, const notes::NoteIndex& index,
                                  const NoteTextReader& read_note) {
  EmbedExpansion result;
  if (text.find("![[") == std::string_view::npos) {
    result.text = std::string(text);
    return result;
  }
  result.text.reserve(text.size());
  size_t expanded = 0;
  std::optional<notes::FenceInfo> fence;
  for (std::string_view line : notes::lines_with_endings(text)) {
    const std::string_view content = line_content(line);
    // Inside a code fence each line is copied as it stands, the closing line included, so an embed
    // shown as sample code is not expanded.
    if (fence) {
      if (notes::closes_fence(content, fence->run, fence->fence_char)) fence.reset();
      result.text.append(line);
      continue;
    }
    // The assignment is intended: an opening fence is remembered for the following lines, and the
    // opening line itself is copied unchanged.
    if ((fence = notes::parse_fence_open(content)) || line.find("![[") == std::string_view::npos) {
      result.text.append(line);
      continue;
    }
    size_t pos = 0;
    for (;;) {
      const size_t open = line.find("![[", pos);
      if (open == std::string_view::npos) break;
      result.text.append(line.substr(pos, open - pos));
      const size_t close = line.find("]]", open + 3);
      // Without closing brackets on the same line this is not an embed. Setting `pos` back to the
      // opening lets the copy after the loop keep the rest of the line.
      if (close == std::string_view::npos) {
        pos = open;
        break;
      }
      const std::string_view inner = line.substr(open + 3, close - open - 3);
      pos = close + 2;
      // Brackets inside the target mean that this is not a plain embed, so the whole span is kept
      // literally.
      if (inner.find_first_of("[]") != std::string_view::npos) {
        result.text.append(line.substr(open, pos - open));
        continue;
      }
      // What follows "|" is display text and plays no part in the lookup. "Note#Part|shown" gives
      // the target "Note#Part", the name "Note" and later the selector "Part".
      const std::string_view target = inner.substr(0, inner.find('|'));
      const size_t hash = target.find('#');
      const std::string_view name = base::trim_unicode_space(target.substr(0, hash));
      // Only inserted notes count towards the limit; attachments and missing notes do not use it
      // up.
      if (is_attachment_name(name) || expanded >= kMaxExpandedEmbeds) continue;
      const std::optional<uint32_t> match = index.resolve_link_target(relative_path, target, false);
      if (!match) {
        // The missing note leaves its own stamp line, so the stamp changes once the note can be
        // found. The length 9 is spelled out because the literal begins with a NUL, at which a
        // plain C string would end.
        result.stamp_text.append(base::normalize_nfc(name)).append(std::string_view("\0missing\n", 9));
        ++result.unresolved;
        continue;
      }
      const std::string& matched_path = index.path(*match);
      // A note that embeds itself would only repeat its own text, so that embed is dropped.
      if (base::equals_ignore_ascii_case(matched_path, relative_path)) continue;
      const std::optional<std::string> note = read_note(matched_path);
      if (!note) continue;
      const std::string_view body = notes::parse_frontmatter(*note).body;
      const std::string_view selector =
          hash == std::string_view::npos ? std::string_view() : base::trim_unicode_space(target.substr(hash + 1));
      std::optional<std::string> selected;
      // No selector, as in "Note" or "Note#", takes the whole body without front matter. A leading
      // "^" selects a block, anything else a heading.
      if (selector.empty()) {
        selected = std::string(body);
      } else if (selector.front() == '^') {
        selected = select_block(body, base::trim_unicode_space(selector.substr(1)));
      } else {
        selected = select_heading(body, selector);
      }
      if (!selected) continue;
      std::string joined;
      bool first = true;
      for (const std::string& l : notes::lines_without_block_references(base::trim_unicode_space(*selected))) {
        if (!first) joined.push_back('\n');
        first = false;
        joined.append(l);
      }
      // The cut comes before the checksum below, so an edit that only touches text past the limit
      // leaves the stamp as it was.
      const std::string inserted = first_chars(joined, kEmbeddedTextMaxChars);
      result.stamp_text.append(matched_path)
          .push_back('\0');
      result.stamp_text.append(base::lower_hex8(base::crc32c(inserted.data(), inserted.size()))).push_back('\n');
      // The line breaks set the inserted text apart: "a ![[N]] b" becomes "a ", the text of N and
      // " b" on separate lines.
      result.text.push_back('\n');
      result.text.append(inserted);
      result.text.push_back('\n');
      ++expanded;
    }
    result.text.append(line.substr(pos));
  }
  return result;
}

std::shared_ptr<const notes::NoteIndex> vault_note_index(const fs::path& root, bool refresh,
                                                         const sources::ScanSettings& settings) {
  const std::string key = cache_key(root, settings);
  if (!refresh) {
    std::lock_guard lock(index_mutex());
    const auto it = index_cache().find(key);
    // Whole seconds are compared after truncation, so an entry 1.9 seconds old still counts as 1
    // and is reused, while one of 2.0 seconds is not.
    if (it != index_cache().end() &&
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - it->second.built).count() <= 1) {
      return it->second.index;
    }
  }
  // Works on a copy without the kind, so that the scan lists the folder's plain notes whatever
  // kind the connector has.
  sources::ScanSettings plain = settings;
  plain.kind.reset();
  std::vector<notes::NoteEntry> notes;
  // A failed scan is not reported: the index is then empty and each embed of a note counts as
  // unresolved. Entries carry no aliases, as no note is opened here.
  if (auto scanned = scan_connector_root(root, plain); scanned.ok()) {
    for (const sources::SourceEntry& entry : scanned->entries) {
      if (is_markdown_note(entry.source_uri)) notes.push_back({entry.source_uri, {}});
    }
  }
  auto index = std::make_shared<const notes::NoteIndex>(notes::build_note_index(std::move(notes)));
  // The lock is taken only now, after the slow scan. Two threads may therefore build the same
  // index at once; the later one to store wins and both results are usable.
  std::lock_guard lock(index_mutex());
  index_cache()[key] = CachedIndex{std::chrono::steady_clock::now(), index};
  return index;
}

std::optional<EmbedExpansion> expand_vault_embeds(const fs::path& full_path, std::string_view relative_path,
                                                  std::string_view text, const sources::ScanSettings& settings) {
  if (text.find("![[") == std::string_view::npos) return std::nullopt;
  const std::optional<fs::path> root = notes::strip_relative_suffix(full_path, relative_path);
  if (!root) return std::nullopt;
  const NoteTextReader reader = [&](std::string_view rel) { return read_vault_note(*root, rel); };
  // Holding the shared pointer keeps this index alive even if another thread replaces the cache
  // entry during the expansion.
  const std::shared_ptr<const notes::NoteIndex> first = vault_note_index(*root, false, settings);
  EmbedExpansion result = expand_note_embeds(text, relative_path, *first, reader);
  if (result.unresolved > 0) {
    const std::shared_ptr<const notes::NoteIndex> fresh = vault_note_index(*root, true, settings);
    // A note created within the cache's lifetime shows up as a larger index: 10 notes before and
    // 11 now means a second pass. With equal sizes the first result stands, so a truly missing
    // note costs one extra scan, not a loop.
    if (fresh->size() != first->size()) return expand_note_embeds(text, relative_path, *fresh, reader);
  }
  return result;
}

}  // namespace tq::ingest
