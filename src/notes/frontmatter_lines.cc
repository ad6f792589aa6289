/*
 * Breaks single front matter lines and list values into keys and items, and gathers items into
 * lists without duplicates. Inline lists go through split_and_unquote, block lists are read line
 * by line, and both remove quotes with unquote_value.
 */
#include "notes/frontmatter_lines.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/text.h"
#include "notes/frontmatter_values.h"

namespace tq::notes {

namespace {

bool is_alphanumeric(UChar32 c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Beyond ASCII, the Unicode alphabetic property and the three number categories count, so
  // accented letters and superscript digits pass.
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

bool alnum_text(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT moves i on and gives a negative value for ill-formed UTF-8, which rejects the whole
    // text. Empty text passes, so the caller has to test for it.
    if (c < 0) return false;
    if (!is_alphanumeric(c) && c != ' ' && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

std::vector<std::string> split_and_unquote(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  // Runs once more after the last comma; the empty pieces are left out, so "a, 'b',," gives a and
  // b.
  while (true) {
    const size_t comma = text.find(',', start);
    std::string item = unquote_value(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                        : comma - start));
    if (!item.empty()) items.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_key_value(std::string_view line) {
  std::string_view t = base::trim_unicode_space(line);
  if (t.empty() || t.front() == '-' || t.front() == '#') return std::nullopt;
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view key = base::trim_unicode_space(t.substr(0, colon));
  if (key.empty() || !alnum_text(key)) return std::nullopt;
  // The value is returned raw, with its leading blank and quotes; unquoting is left to the caller.
  return std::make_pair(std::string(key), std::string(t.substr(colon + 1)));
}

// A non-empty inline value wins and the block lines are then ignored.
std::vector<std::string> split_list_value(std::string_view inline_value, const std::vector<std::string>& block_lines) {
  if (!inline_value.empty()) {
    std::string_view v = inline_value;
    if (v.size() > 1 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
    return split_and_unquote(v);
  }
  std::vector<std::string> items;
  for (const std::string& raw : block_lines) {
    std::string_view line = base::trim_unicode_space(raw);
    if (line.empty()) continue;
    // The blank after the dash is optional here, and commas do not split: "- a, b" is one item. A
    // line without a dash is an item as a whole.
    if (line.front() == '-') {
      std::string item = unquote_value(line.substr(1));
      if (!item.empty()) items.push_back(std::move(item));
    } else {
      items.push_back(unquote_value(line));
    }
  }
  return items;
}

std::vector<std::string> flow_list_items(std::string_view text) { return split_and_unquote(text); }

void add_unique_tag(std::vector<std::string>& tags, std::unordered_set<std::string>& seen, std::string tag) {
  // The size limit and the duplicate test hold only if seen and tags are filled together, starting
  // empty.
  if (tag.empty() || tags.size() >= kMaxTagsPerNote || seen.contains(tag)) return;
  // Copied into the set first, because the next line moves the string away.
  seen.insert(tag);
  tags.push_back(std::move(tag));
}

}  // namespace tq::notes
