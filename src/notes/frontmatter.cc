/*
 * Splits a note at its front matter markers, groups each top-level key with the continuation lines
 * below it, and turns the groups into a Frontmatter. A group passes through three steps in order:
 * the key itself is tested, filter_nested_keys and sanitize_flow_value take dropped keys out of
 * its lines and inline value, and Collector::take then sorts what is left into title, aliases,
 * tags or properties. Collector relies on that order, since it does little filtering of its own.
 * frontmatter_header_lines writes the collected result back as plain text.
 */
#include "notes/frontmatter.h"

#include <algorithm>
#include <unordered_set>

#include "base/text.h"
#include "base/unicode_case.h"
#include "notes/frontmatter_lines.h"
#include "notes/frontmatter_values.h"
#include "notes/text_scan.h"

namespace tq::notes {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Blocks are split at LF only, so a CRLF file leaves a CR at the end of each line, which goes
// here.
std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

bool is_continuation_line(std::string_view line) {
  if (line.empty() || base::trim_unicode_space(line).empty()) return true;
  if (line.front() == ' ' || line.front() == '\t') return true;
  // A list may stand at the same column as its key ("tags:" followed by "- a"), so an unindented
  // item still belongs to the key above. "-a" without the blank does not count.
  if (line.starts_with("- ")) return true;
  return base::trim_trailing_unicode_space(line) == "-";
}

// Counts bytes, a tab as one; for a line of nothing but blanks and tabs the result is the line's
// length.
size_t indentation_of(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

// Where a continuation line's content starts: after its indentation and any
// list markers ("-" followed by a blank, a tab or the end, with the blanks
// and tabs after it).
size_t content_offset(std::string_view line) {
  size_t pos = indentation_of(line);
  // For "  - - a: 1" the offset goes from 2 over both markers to 6. In "-5" the dash is followed
  // by a digit, so it is content and the offset stays 0.
  while (pos < line.size() && line[pos] == '-' &&
         (pos + 1 == line.size() || line[pos + 1] == ' ' || line[pos + 1] == '\t')) {
    ++pos;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  }
  return pos;
}

// The end of a quoted text that starts at `start`, one past its closing
// quote; none when it is not closed.
std::optional<size_t> quoted_end(std::string_view text, size_t start) {
  // text[start] must exist and be the opening quote. A backslash hides the next character only in
  // double quotes; in single quotes a doubled quote stands for one, so 'it''s' ends at 7 and not
  // at 4.
  const char quote = text[start];
  for (size_t i = start + 1; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;
        continue;
      }
      return i + 1;
    }
  }
  return std::nullopt;
}

// A key found inside a continuation line. The key is an own string because decoding can change it,
// while value is a view and must not outlive the line.
struct NestedKey {
  std::string key;
  size_t colon;  // position of the ':' in the line
  std::string_view value;
};

// Needs offset < line.size(), because the first content character is read unchecked;
// filter_nested_keys makes sure of it. A quoted key is stepped over whole first, so "a:b": c
// splits at the second colon and gives the key a:b. A quoted text with no colon after it ends as
// none, since a quote mark is not allowed in a plain label.
std::optional<NestedKey> nested_key_line(std::string_view line, size_t offset) {
  const std::string_view content = line.substr(offset);
  if (content.front() == '"' || content.front() == '\'') {
    if (std::optional<size_t> end = quoted_end(content, 0)) {
      size_t p = *end;
      while (p < content.size() && (content[p] == ' ' || content[p] == '\t')) ++p;
      if (p < content.size() && content[p] == ':') {
        return NestedKey{decode_quoted_scalar(content.substr(0, *end)), offset + p,
                         base::trim_unicode_space(content.substr(p + 1))};
      }
    }
  }
  const size_t colon = content.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view key = base::trim_unicode_space(content.substr(0, colon));
  if (!is_plain_label(key)) return std::nullopt;
  return NestedKey{std::string(key), offset + colon, base::trim_unicode_space(content.substr(colon + 1))};
}

// The continuation lines without the keys nested under them that are
// dropped (with everything indented under those), flow values re-rendered.
std::vector<std::string> filter_nested_keys(const std::vector<std::string_view>& lines) {
  // While skipping, lines are left out until one returns to the level of the dropped key. With "
  // token:", "    - a", "  name: b" the skip offset is 2, so the line at 4 goes and the one at 2
  // ends the skip. That line is then tested like any other, so two dropped keys in a row both go.
  std::vector<std::string> out;
  bool skipping = false;
  size_t skip_offset = 0;
  bool skip_value_empty = false;
  for (std::string_view line : lines) {
    if (skipping) {
      const size_t indent = indentation_of(line);
      const bool blank = base::trim_unicode_space(line).empty();
      const bool deeper = indent > skip_offset;
      // YAML lets the items of an empty-valued key stand at the key's own column, so they belong
      // to the dropped key too. With an inline value such a dash starts something new.
      const bool item_at_level = skip_value_empty && indent == skip_offset && indent < line.size() && line[indent] == '-';
      if (blank || deeper || item_at_level) continue;
      skipping = false;
    }
    const size_t offset = content_offset(line);
    // Nothing follows the markers; the line is kept, and nested_key_line is never called with an
    // offset at the end.
    if (offset >= line.size()) {
      out.emplace_back(line);
      continue;
    }
    if (std::optional<NestedKey> nested = nested_key_line(line, offset)) {
      if (is_dropped_frontmatter_key(nested->key)) {
        skipping = true;
        // The offset lies after any list markers: in "- token: x" it is 2, so a sibling key
        // indented by 2 on the next line is kept.
        skip_offset = offset;
        skip_value_empty = nested->value.empty();
        continue;
      }
      // A replacement comes back only when something was dropped; otherwise the line is kept byte
      // for byte. "  db: {host: a, token: b}" becomes "  db: {host: a}".
      if (std::optional<std::string> replacement = sanitize_flow_value(nested->value)) {
        out.push_back(std::string(line.substr(0, nested->colon + 1)) + " " + *replacement);
      } else {
        out.emplace_back(line);
      }
      continue;
    }
    // No key before the value, as in "- {token: x, a: 1}": the indentation and markers are kept
    // and the rest becomes {a: 1}.
    if (std::optional<std::string> replacement = sanitize_flow_value(base::trim_unicode_space(line.substr(offset)))) {
      out.push_back(std::string(line.substr(0, offset)) + *replacement);
    } else {
      out.emplace_back(line);
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

// Builds the Frontmatter key by key. Each seen set mirrors its list in fm, so duplicates are found
// without searching the list while the list keeps the order met.
struct Collector {
  Frontmatter fm;
  std::unordered_set<std::string> alias_seen;
  std::unordered_set<std::string> tag_seen;

  void add_property(std::string key, std::string value) {
    // A key without content leaves no property, so header lines never show an empty value.
    if (!value.empty()) fm.properties.emplace_back(std::move(key), std::move(value));
  }

  // Expects a value and lines already cleared of dropped keys. Special keys are recognised in any
  // letter case; other keys are stored as written.
  void take(std::string_view key, std::string_view raw_value, const std::vector<std::string>& lines) {
    std::string value(raw_value);
    const std::string lowered = base::full_lowercase(key);
    if (lowered == "tag" || lowered == "tags") {
      for (const std::string& item : split_list_value(value, lines)) {
        const size_t first = item.find_first_not_of('#');
        std::string tag(base::trim_unicode_space(first == std::string::npos ? std::string_view() : std::string_view(item).substr(first)));
        add_unique_tag(fm.tags, tag_seen, std::move(tag));
      }
      return;
    }
    if (lowered == "title") {
      std::string title = block_or_plain_value(value, lines);
      // The first non-empty title wins; later ones are ignored.
      if (!title.empty() && !fm.title) fm.title = std::move(title);
      return;
    }
    if (lowered == "alias" || lowered == "aliases") {
      for (std::string& item : split_list_value(value, lines)) add_unique_tag(fm.aliases, alias_seen, std::move(item));
      return;
    }
    // An empty value is decided by its lines, in this order: "key: value" children, list items,
    // running text. "size:" over "  width: 3" gives the property size.width with the value 3.
    if (value.empty()) {
      bool any_child = false;
      for (const std::string& line : lines) {
        std::optional<std::pair<std::string, std::string>> child = split_key_value(line);
        if (!child) continue;
        // Set before the drop test, so a key whose children are all dropped ends here and their
        // text does not reach the joins below.
        any_child = true;
        std::string dotted = std::string(key) + "." + child->first;
        if (is_dropped_frontmatter_key(dotted) || is_dropped_frontmatter_key(child->first)) continue;
        add_property(std::move(dotted), unquote_value(child->second));
      }
      if (any_child) return;
      const bool any_item = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        const std::string_view t = base::trim_unicode_space(l);
        return !t.empty() && t.front() == '-';
      });
      if (any_item) {
        add_property(std::string(key), join(split_list_value(value, lines), ", "));
        return;
      }
      add_property(std::string(key), block_or_plain_value(value, lines));
      return;
    }
    // The size test keeps a lone "[" from counting as both brackets. [a, "b"] is stored as a, b.
    if (value.size() > 1 && value.front() == '[' && value.back() == ']') {
      std::vector<std::string> parts;
      for (std::string_view part : base::split_on(std::string_view(value).substr(1, value.size() - 2), ',')) {
        std::string item = unquote_value(base::trim_unicode_space(part));
        if (!item.empty()) parts.push_back(std::move(item));
      }
      add_property(std::string(key), join(parts, ", "));
      return;
    }
    add_property(std::string(key), block_or_plain_value(value, lines));
  }
};

}  // namespace

std::string block_or_plain_value(std::string_view value, const std::vector<std::string>& lines) {
  // For a block scalar the inline text is only its indicator, such as "|" or ">-", and is left out
  // of the result. Lines "  one", "" and "  two" join with two blanks, which the collapse makes
  // "one two".
  if (!value.empty() && value.front() != '|' && value.front() != '>') return unquote_value(value);
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined.push_back(' ');
    joined.append(base::trim_unicode_space(lines[i]));
  }
  return collapse_white_space(joined);
}

// Result starts as "no front matter", and each early return hands that back with the whole text as
// body. The returned body is a view, so the caller's text must outlive it.
ParsedNote parse_frontmatter(std::string_view text) {
  if (text.size() > 2 && text.starts_with(kBom)) text.remove_prefix(kBom.size());
  ParsedNote result{std::nullopt, text};
  const size_t first_lf = text.find('\n');
  if (first_lf == std::string_view::npos) return result;
  if (base::trim_trailing_unicode_space(text.substr(0, first_lf)) != "---") return result;
  if (first_lf + 1 >= text.size()) return result;

  // Lines are only gathered until a closing marker is found, because without one the block is
  // ordinary note text and must not be interpreted.
  std::vector<std::string_view> block;
  size_t pos = first_lf + 1;
  bool closed = false;
  while (pos < text.size()) {
    const size_t lf = text.find('\n', pos);
    const size_t end = lf == std::string_view::npos ? text.size() : lf;
    const std::string_view line = text.substr(pos, end - pos);
    const std::string_view marker = base::trim_trailing_unicode_space(line);
    // Moved past the marker before the test, so body starts on the next line, or is empty when the
    // marker ends the text.
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    if (marker == "---" || marker == "...") {
      closed = true;
      break;
    }
    block.push_back(without_line_end(line));
  }
  if (!closed) return result;
  result.body = text.substr(pos);

  Collector collector;
  for (size_t i = 0; i < block.size();) {
    const std::string_view line = block[i];
    // Advanced before the tests, so each continue below still moves the loop on.
    ++i;
    if (line.empty() || line.front() == '\t' || line.front() == ' ' || line.front() == '#' || line.front() == '-') continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = base::trim_unicode_space(line.substr(0, colon));
    if (!is_plain_label(key)) continue;
    std::string_view value = base::trim_unicode_space(line.substr(colon + 1));
    std::vector<std::string_view> continuation;
    while (i < block.size() && is_continuation_line(block[i])) continuation.push_back(block[i++]);
    while (!continuation.empty() && base::trim_unicode_space(continuation.back()).empty()) continuation.pop_back();
    // The continuation has already been consumed, so everything nested under a dropped key goes
    // with it.
    if (is_dropped_frontmatter_key(key)) continue;
    const std::vector<std::string> lines = filter_nested_keys(continuation);
    std::optional<std::string> replaced = sanitize_flow_value(value);
    // The view may point into replaced, which therefore has to live until take has copied it.
    collector.take(key, replaced ? std::string_view(*replaced) : value, lines);
  }
  // A closed block without usable keys still gives an empty Frontmatter, which differs from none.
  result.frontmatter = std::move(collector.fm);
  return result;
}

std::optional<std::string> frontmatter_header_lines(const Frontmatter& fm) {
  std::vector<std::string> lines;
  if (fm.title) lines.push_back("Title: " + *fm.title);
  if (!fm.aliases.empty()) lines.push_back("Aliases: " + join(fm.aliases, ", "));
  if (!fm.tags.empty()) lines.push_back("Tags: " + join(fm.tags, ", "));
  // Properties keep the order met, and a key that occurred twice gives two lines.
  for (const auto& [key, value] : fm.properties) lines.push_back(key + ": " + value);
  if (lines.empty()) return std::nullopt;
  return join(lines, "\n");
}

}  // namespace tq::notes
