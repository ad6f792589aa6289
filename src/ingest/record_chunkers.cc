/*
 * Cuts delimited records, TOML and YAML into pieces by scanning lines, without a full parser for
 * any of them. Records are grouped in batches that start with the header, TOML is cut at lines
 * that begin with "[", and YAML at document breaks, top-level keys and groups of list items. The
 * units found this way go through models::split_text_pieces, so one unit can give several pieces
 * with the same path. Blank input gives an empty list.
 */
#include "ingest/record_chunkers.h"

#include <algorithm>

#include "base/text.h"
#include "notes/text_scan.h"

namespace tq::ingest {

namespace {

constexpr size_t kRecordLineCap = 50;
constexpr size_t kHeaderFields = 8;
constexpr size_t kBatchSize = 100;
constexpr size_t kHeaderPrefixBytes = 400;
constexpr size_t kYamlItemsPerBlock = 50;
constexpr std::string_view kBomChar = "\xEF\xBB\xBF";

size_t quote_count(std::string_view line) { return static_cast<size_t>(std::count(line.begin(), line.end(), '"')); }

// Quote parity decides where a record ends: a line with an odd number of quotes opens one, and the
// next odd line closes it. So 1,"a followed by b",2 becomes one record with a line break inside.
// Doubled quotes add two and change nothing.
std::vector<std::string> split_records(std::string_view text) {
  std::vector<std::string> records;
  std::string open;
  size_t open_lines = 0;
  for (std::string_view line : notes::split_lines(text)) {
    if (open_lines == 0) {
      // Byte order marks are removed until the first record is found, and before the blank test,
      // so a line holding only a mark is skipped.
      if (records.empty()) {
        while (line.starts_with(kBomChar)) line.remove_prefix(kBomChar.size());
      }
      if (notes::is_blank(line)) continue;
      if (quote_count(line) % 2 == 0) {
        records.emplace_back(line);
      } else {
        open.assign(line);
        open_lines = 1;
      }
      continue;
    }
    open.push_back('\n');
    open.append(line);
    ++open_lines;
    // The cap limits what a stray quote can swallow to 50 lines.
    if (quote_count(line) % 2 == 1 || open_lines >= kRecordLineCap) {
      records.push_back(std::move(open));
      open.clear();
      open_lines = 0;
    }
  }
  // A record still open at the end is kept as it stands.
  if (open_lines != 0) records.push_back(std::move(open));
  return records;
}

std::string header_label(std::string_view header, char delimiter) {
  std::string label;
  size_t count = 0;
  for (std::string_view field : base::split_on(header, delimiter)) {
    if (count++ == kHeaderFields) break;
    field = base::trim_unicode_space(field);
    while (!field.empty() && field.front() == '"') field.remove_prefix(1);
    while (!field.empty() && field.back() == '"') field.remove_suffix(1);
    // count is already raised for this field, so the separator is left out before the first one
    // only.
    if (count > 1) label.append(", ");
    label.append(field);
  }
  return std::string(notes::cut_at_char_boundary(label, kHeadingLabelMaxBytes));
}

void add_text_pieces(std::vector<ChunkPiece>& out, const std::string& text, const std::vector<std::string>& path) {
  for (std::string& piece : models::split_text_pieces(text)) {
    if (!notes::is_blank(piece)) out.push_back({std::move(piece), path, PieceKind::Text});
  }
}

// Only trailing space is ignored: an indented "---" is no break, while "--- text" is one.
bool is_yaml_document_break(std::string_view line) {
  const std::string_view t = base::trim_trailing_unicode_space(line);
  return t == "---" || t == "..." || (line.size() > 3 && line.starts_with("--- "));
}

// The key of a top-level key line, or none.
std::optional<std::string> yaml_key(std::string_view line) {
  if (line.empty()) return std::nullopt;
  char32_t first;
  if (base::decode_utf8_at(line, 0, first) == 0 || base::is_unicode_white_space(first)) return std::nullopt;
  // Leaves out comments, list items, flow collections and other lines that cannot start a plain
  // key.
  if (std::string_view("!#%&*-[{").find(line.front()) != std::string_view::npos) return std::nullopt;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (colon + 1 < line.size() && line[colon + 1] != ' ' && line[colon + 1] != '\t') return std::nullopt;
  std::string_view key = base::trim_unicode_space(line.substr(0, colon));
  while (!key.empty() && (key.front() == '"' || key.front() == '\'')) key.remove_prefix(1);
  while (!key.empty() && (key.back() == '"' || key.back() == '\'')) key.remove_suffix(1);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

// Accepts "|", ">-" and "|2+", but not "|x".
bool is_block_scalar_indicator(std::string_view value) {
  if (value.empty() || (value.front() != '|' && value.front() != '>')) return false;
  return std::all_of(value.begin() + 1, value.end(), [](char c) { return c == '+' || c == '-' || (c >= '0' && c <= '9'); });
}

struct YamlBlock {
  std::vector<std::string_view> lines;
  std::vector<std::string> path;
};

}  // namespace

// The first record serves as header and is repeated in each batch: with 250 records after it, the
// batches hold records 1 to 100, 101 to 200 and 201 to 250. A header alone still gives its own
// pieces.
std::vector<ChunkPiece> chunk_record_batches(std::string_view text, char delimiter) {
  std::vector<ChunkPiece> out;
  const std::vector<std::string> records = split_records(text);
  if (records.empty()) return out;
  const std::string& header = records.front();
  const std::vector<std::string> path = {header_label(header, delimiter)};
  if (records.size() == 1) {
    for (std::string& piece : models::split_text_pieces(header)) out.push_back({std::move(piece), path, PieceKind::Table});
    return out;
  }
  const std::string_view prefix = notes::cut_at_char_boundary(header, kHeaderPrefixBytes);
  for (size_t first = 1; first < records.size(); first += kBatchSize) {
    std::string batch = header;
    const size_t last = std::min(records.size(), first + kBatchSize);
    for (size_t i = first; i < last; ++i) {
      batch.push_back('\n');
      batch.append(records[i]);
    }
    std::vector<std::string> pieces = models::split_text_pieces(batch);
    for (size_t i = 0; i < pieces.size(); ++i) {
      std::string text_of_piece = std::move(pieces[i]);
      // The first piece already starts with the header. Later ones get up to 400 bytes of it,
      // unless that would push them over the piece limit.
      if (i > 0 && prefix.size() + 1 + text_of_piece.size() <= models::kPieceLimitBytes) {
        text_of_piece = std::string(prefix) + "\n" + text_of_piece;
      }
      out.push_back({std::move(text_of_piece), path, PieceKind::Table});
    }
  }
  return out;
}

std::vector<ChunkPiece> toml_sections(std::string_view text) {
  std::vector<ChunkPiece> out;
  const std::vector<std::string_view> lines = notes::split_lines(text);
  if (std::all_of(lines.begin(), lines.end(), notes::is_blank)) return out;
  std::vector<std::vector<std::string_view>> sections;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view rest = base::trim_leading_unicode_space(lines[i]);
    // The first line opens a section whatever it holds, so keys above the first table header have
    // a place and back() is never called on an empty list.
    if (i == 0 || rest.starts_with('[')) sections.emplace_back();
    sections.back().push_back(lines[i]);
  }
  for (const auto& section : sections) {
    std::string joined;
    for (size_t i = 0; i < section.size(); ++i) {
      if (i) joined.push_back('\n');
      joined.append(section[i]);
    }
    if (notes::is_blank(joined)) continue;
    add_text_pieces(out, joined, {});
  }
  return out;
}

std::optional<std::string> yaml_key_value(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(colon + 1);
  // The comment goes before the trim, so "key: | # note" gives "|" and "key: # note" counts as
  // empty.
  if (const size_t comment = value.find(" #"); comment != std::string_view::npos) value = value.substr(0, comment);
  return std::string(base::trim_unicode_space(value));
}

std::vector<ChunkPiece> yaml_documents(std::string_view text) {
  std::vector<ChunkPiece> out;
  const std::vector<std::string_view> lines = notes::split_lines(text);
  if (std::all_of(lines.begin(), lines.end(), notes::is_blank)) return out;

  std::vector<YamlBlock> finished;
  std::optional<YamlBlock> open;
  size_t document = 1;
  // True after a key with no value on its line; unindented list items that follow then belong to
  // that key.
  bool empty_value = false;
  size_t item_count = 0;
  // Only a document with content raises the number, so a leading "---" still leaves the first one
  // as document 1.
  bool has_content = false;
  bool block_scalar = false;
  const auto close_open = [&] {
    if (open) finished.push_back(std::move(*open));
    open.reset();
  };
  const auto is_items_block = [](const std::optional<YamlBlock>& b) {
    return b && !b->path.empty() && b->path.back() == "items";
  };

  for (std::string_view line : lines) {
    // Blank and indented lines stay with the scalar. The first unindented line falls through and
    // is judged as usual, so a "---" still ends the document; each branch below sets the flag
    // anew.
    if (block_scalar) {
      char32_t c;
      const bool indented = !line.empty() && base::decode_utf8_at(line, 0, c) != 0 && base::is_unicode_white_space(c);
      if (notes::is_blank(line) || indented) {
        if (open) open->lines.push_back(line);
        continue;
      }
    }
    if (is_yaml_document_break(line)) {
      close_open();
      empty_value = false;
      item_count = 0;
      if (has_content) ++document;
      block_scalar = false;
      has_content = false;
      continue;
    }
    const std::string label(notes::cut_at_char_boundary("document " + std::to_string(document), kHeadingLabelMaxBytes));
    if (std::optional<std::string> key = yaml_key(line)) {
      close_open();
      open = YamlBlock{{line}, {label, std::string(notes::cut_at_char_boundary(*key, kHeadingLabelMaxBytes))}};
      const std::string value = yaml_key_value(line).value_or("");
      empty_value = value.empty();
      block_scalar = is_block_scalar_indicator(value);
      if (block_scalar) empty_value = false;
      item_count = 0;
      has_content = true;
      continue;
    }
    if (line == "-" || line.starts_with("- ")) {
      has_content = true;
      block_scalar = false;
      if (empty_value && open) {
        open->lines.push_back(line);
      } else if (is_items_block(open) && item_count % kYamlItemsPerBlock != 0) {
        ++item_count;
        open->lines.push_back(line);
      } else {
        // Read before close_open(), which empties the open block.
        const bool was_items = is_items_block(open);
        close_open();
        item_count = was_items ? item_count + 1 : 1;
        open = YamlBlock{{line}, {label, "items"}};
      }
      continue;
    }
    if (open) {
      open->lines.push_back(line);
    } else {
      // Lines before any key or item get a block labelled with the document alone; if it stays
      // blank it is dropped below.
      open = YamlBlock{{line}, {label}};
    }
    if (!notes::is_blank(line)) has_content = true;
    block_scalar = false;
  }
  close_open();
  for (const YamlBlock& block : finished) {
    std::string joined;
    for (size_t i = 0; i < block.lines.size(); ++i) {
      if (i) joined.push_back('\n');
      joined.append(block.lines[i]);
    }
    if (notes::is_blank(joined)) continue;
    add_text_pieces(out, joined, block.path);
  }
  return out;
}

}  // namespace tq::ingest
