/*
 * Counts, cuts, trims, classifies and lower-cases UTF-8 text by character. The forward helpers
 * step with the shared decoder, while last_chars walks back over byte patterns and never decodes.
 * The cutting helpers return views into the caller's bytes, so the text must outlive the result.
 * Lower-casing non-ASCII text takes a detour through UTF-16, the form ICU's string functions work
 * on.
 */
#include "ranking/text_units.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstdio>
#include <vector>

#include "base/text.h"

namespace tq::ranking {

size_t char_count(std::string_view text) {
  size_t n = 0;
  for_each_char(text, [&](char32_t, size_t, size_t) { ++n; });
  return n;
}

// Counts characters but cuts at a byte offset, so a character is never split: one character of
// "éa" is two bytes.
std::string_view first_chars(std::string_view text, size_t n) {
  size_t pos = 0;
  for (size_t taken = 0; taken < n && pos < text.size(); ++taken) {
    char32_t c = 0;
    pos += fts::decode_utf8_at(text, pos, &c);
  }
  return text.substr(0, pos);
}

std::string_view last_chars(std::string_view text, size_t n) {
  // Walks back from the end (a character starts at every byte that is not a
  // continuation byte), so a long text costs only the part taken.
  size_t pos = text.size();
  for (size_t taken = 0; taken < n && pos > 0; ++taken) {
    // Steps back at least one byte, then over continuation bytes (10xxxxxx). For "aé" (61 C3 A9)
    // and n = 1, pos goes 3, 2, 1 and the result is the two bytes of "é".
    do {
      --pos;
    } while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80);
  }
  return text.substr(pos);
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_space(std::string_view text) {
  // An ill-formed sequence at either end stops the trim there.
  return base::trim_unicode_space(text);
}

std::string_view trim_space_start(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    const size_t len = fts::decode_utf8_at(text, pos, &c);
    if (!is_unicode_space(c)) break;
    pos += len;
  }
  return text.substr(pos);
}

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  // Catches numeric characters that are not Alphabetic, such as the superscript two (No).
  return (U_GET_GC_MASK(u) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

std::string lower_full(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // Pure ASCII needs neither ICU nor the UTF-16 copies.
  if (ascii) return base::ascii_lower(text);
  std::u16string source;
  source.reserve(text.size());
  for_each_char(text, [&](char32_t c, size_t, size_t) {
    // Characters above U+FFFF need a surrogate pair: U+10400 becomes D801 DC00.
    if (c <= 0xFFFF) {
      source.push_back(static_cast<char16_t>(c));
    } else {
      source.push_back(static_cast<char16_t>(U16_LEAD(c)));
      source.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  });
  // Lower-casing grows a text at most threefold.
  std::u16string lowered(source.size() * 3 + 4, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = u_strToLower(reinterpret_cast<UChar*>(lowered.data()), static_cast<int32_t>(lowered.size()),
                                   reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()),
                                   "", &status);
  // Checked before `len` is used; on failure the caller gets the text back with its case
  // unchanged.
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  out.reserve(static_cast<size_t>(len));
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    // Advances `i` itself, by two units for a surrogate pair, which is why the loop header has no
    // increment.
    U16_NEXT(reinterpret_cast<const UChar*>(lowered.data()), i, len, c);
    fts::append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && base::equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::string quoted_literal(std::string_view text) { return base::debug_quoted(text); }

}  // namespace tq::ranking
