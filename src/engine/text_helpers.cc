/*
 * Cuts, folds and cleans short UTF-8 texts with ICU for Unicode rules and std::string_view for
 * slicing. Word work runs from splitting at non-alphanumeric characters through lowercasing to the
 * word lists, which hold lowercase forms and so must be asked last. Front-matter work takes a line
 * apart at its colon, then a list value at its commas or lines, with each item passing through the
 * same trimming and unquoting. Views returned by the internal splitter point into the caller's
 * text, so that text must outlive them.
 */
#include "engine/text_helpers.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include "base/text.h"

namespace tq::engine {

namespace {

// ASCII is answered by plain ranges before any Unicode lookup. Beyond it, letters count, and so do
// numbers such as "½". A combining accent on its own is neither, so a word written with one splits
// there.
bool is_alphanumeric(UChar32 c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// The text split at every character that is not alphanumeric; empty pieces
// between adjacent separators are kept.
std::vector<std::string_view> alphanumeric_runs(std::string_view text) {
  std::vector<std::string_view> pieces;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  int32_t i = 0;
  while (i < length) {
    // U8_NEXT moves i past the character, so its first byte is kept here: the piece ends at that
    // byte and the next one starts at i. Ill-formed bytes come back negative and separate words
    // too.
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !is_alphanumeric(c)) {
      pieces.push_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
      start = i;
    }
  }
  // The tail is pushed even when empty, so "a--b" gives "a", "", "b" and an empty text gives one
  // empty piece.
  pieces.push_back(text.substr(static_cast<size_t>(start)));
  return pieces;
}

constexpr std::array<std::string_view, 23> kStopWords = {
    "there", "their", "about", "which", "these", "those", "being", "where", "this", "that", "with", "from",
    "have",  "will",  "your",  "does",  "into",  "than",  "then",  "were",  "been", "what", "when",
};

constexpr std::array<std::string_view, 14> kComparisonWords = {
    "more", "less", "same", "after", "later", "fewer", "lower", "before", "higher", "longer", "earlier", "greater",
    "shorter", "different",
};

// Passes an empty text, so split_key_value tests for an empty key itself; ill-formed UTF-8 fails.
bool alnum_text(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
    if (!is_alphanumeric(c) && c != ' ' && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

std::vector<std::string> split_and_unquote(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    std::string item = unquote_value(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                        : comma - start));
    // Empty items are dropped, so "a,,b" gives two items. The break comes after this push, because
    // the piece behind the last comma is an item too.
    if (!item.empty()) items.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

}  // namespace

std::string full_lowercase(std::string_view text) {
  // The root locale keeps the result the same on every machine. The length may change: "İ" grows
  // from two bytes to three.
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}


bool is_non_comparative_term(std::string_view word) {
  return std::find(kComparisonWords.begin(), kComparisonWords.end(), word) == kComparisonWords.end();
}

std::vector<std::string> content_terms(std::string_view text) {
  std::vector<std::string> terms;
  for (std::string_view piece : alphanumeric_runs(text)) {
    // Counts bytes before lowercasing: "the" is dropped at 3, while "été" stays with 5. The empty
    // pieces between adjacent separators go here as well.
    if (piece.size() < 4) continue;
    std::string term = full_lowercase(piece);
    if (std::find(kStopWords.begin(), kStopWords.end(), term) != kStopWords.end()) continue;
    if (!is_non_comparative_term(term)) continue;
    terms.push_back(std::move(term));
  }
  return terms;
}

std::vector<std::string> mail_address_texts(const std::vector<MailAddressItem>& items) {
  std::vector<std::string> out;
  for (const MailAddressItem& item : items) {
    std::string text;
    // Only an absent address falls back to the name; one that is present but empty does not.
    if (!item.address) {
      if (item.name) text = *item.name;
    } else if (item.name && !item.name->empty()) {
      text = *item.name + " <" + *item.address + ">";
    } else {
      text = *item.address;
    }
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::string unquote_value(std::string_view text) {
  std::string_view t = base::trim_unicode_space(text);
  // The size test keeps a lone quote from serving as both opening and closing mark. White space
  // inside the quotes stays.
  if (t.size() > 1 && ((t.front() == '\'' && t.back() == '\'') || (t.front() == '"' && t.back() == '"')))
    t = t.substr(1, t.size() - 2);
  return std::string(t);
}

std::optional<std::pair<std::string, std::string>> split_key_value(std::string_view line) {
  std::string_view t = base::trim_unicode_space(line);
  if (t.empty() || t.front() == '-' || t.front() == '#') return std::nullopt;
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view key = base::trim_unicode_space(t.substr(0, colon));
  if (key.empty() || !alnum_text(key)) return std::nullopt;
  // Split at the first colon, so "title: a:b" gives "title" and " a:b"; the value keeps its
  // leading space.
  return std::make_pair(std::string(key), std::string(t.substr(colon + 1)));
}

std::vector<std::string> split_list_value(std::string_view inline_value, const std::vector<std::string>& block_lines) {
  // The value is tested as given: blanks alone count as inline and give no items, and brackets are
  // seen only as its first and last bytes.
  if (!inline_value.empty()) {
    std::string_view v = inline_value;
    if (v.size() > 1 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
    return split_and_unquote(v);
  }
  std::vector<std::string> items;
  for (const std::string& raw : block_lines) {
    std::string_view line = base::trim_unicode_space(raw);
    if (line.empty()) continue;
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
  // A full list leaves `seen` alone too, so the set does not grow past the cap through this
  // function.
  if (tag.empty() || tags.size() >= kMaxTagsPerNote || seen.contains(tag)) return;
  seen.insert(tag);
  tags.push_back(std::move(tag));
}

std::string normalize_nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // If the normalizer is unavailable or fails, the text goes on uncomposed and is still
  // lowercased.
  icu::UnicodeString composed = U_SUCCESS(status) ? nfc->normalize(s, status) : s;
  if (U_FAILURE(status)) composed = s;
  composed.toLower(icu::Locale::getRoot());
  std::string out;
  composed.toUTF8String(out);
  return out;
}

std::vector<std::string> normalize_ignore_patterns(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const std::string& pattern : patterns) {
    std::string p(base::trim_unicode_space(pattern));
    // Backslashes turn first so that the outer ones are stripped as slashes: "\Docs\Old\" becomes
    // "/Docs/Old/", is cut from index 1 to 8, and ends as "docs/old". A pattern of slashes alone
    // is skipped.
    std::replace(p.begin(), p.end(), '\\', '/');
    const size_t first = p.find_first_not_of('/');
    if (first == std::string::npos) continue;
    const size_t last = p.find_last_not_of('/');
    p = p.substr(first, last - first + 1);
    std::string normal = normalize_nfc(p);
    if (!normal.empty()) out.push_back(std::move(normal));
  }
  return out;
}

}  // namespace tq::engine
