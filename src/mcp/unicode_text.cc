/*
 * Turns text into forms that can be compared, using ICU for the case mappings and character
 * classes. Lower-casing goes from UTF-8 to UTF-16 and back, and input or steps that fail drop to a
 * plain ASCII mapping instead of reporting an error. The two scanners walk the text one code point
 * at a time and pass what they keep to that same lower-casing.
 */
#include "mcp/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace tq::mcp {
namespace {

bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Text that is not valid UTF-8 is lower-cased ASCII-only.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string lower_case_full(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_length = 0;
  // With no buffer this call only measures, so the overflow status is the expected result; another
  // failure means the bytes are not valid UTF-8.
  u_strFromUTF8(nullptr, 0, &utf16_length, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return ascii_lower(text);
  std::u16string utf16(static_cast<size_t>(utf16_length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(utf16.data(), utf16_length, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return ascii_lower(text);

  // Lower-casing can lengthen text: U+0130, one unit, becomes "i" plus a combining dot, two units.
  std::u16string lowered(utf16.size() * 3 + 4, u'\0');
  status = U_ZERO_ERROR;
  const int32_t lowered_length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), utf16.data(),
                                              utf16_length, "", &status);
  if (U_FAILURE(status)) return ascii_lower(text);
  lowered.resize(static_cast<size_t>(lowered_length));

  int32_t utf8_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &utf8_length, lowered.data(), lowered_length, &status);
  std::string out(static_cast<size_t>(utf8_length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), utf8_length, nullptr, lowered.data(), lowered_length, &status);
  if (U_FAILURE(status)) return ascii_lower(text);
  return out;
}

std::vector<std::string> alphanumeric_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  int32_t i = 0;
  const int32_t length = static_cast<int32_t>(text.size());
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the character and makes c negative for malformed bytes, which therefore
    // end a word: "Ab-3C" gives "ab" and "3c".
    U8_NEXT(text.data(), i, length, c);
    if (c >= 0 && is_alphanumeric(c)) {
      current.append(text.data() + start, static_cast<size_t>(i - start));
    } else if (!current.empty()) {
      words.push_back(lower_case_full(current));
      current.clear();
    }
  }
  if (!current.empty()) words.push_back(lower_case_full(current));
  return words;
}

std::string letters_and_digits_lower(std::string_view text) {
  std::string out;
  int32_t i = 0;
  const int32_t length = static_cast<int32_t>(text.size());
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    // Each character is mapped without its neighbours, so a capital sigma ending a word becomes
    // the ordinary small sigma here, but the final form in alphanumeric_words.
    if (c >= 0 && is_alphanumeric(c)) out += lower_case_full(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
  return out;
}

}  // namespace tq::mcp
