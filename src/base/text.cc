/*
 * Walks UTF-8 bytes to trim, validate, count, cut, escape and split text. decode_at is the strict
 * core: trimming, validation, display escaping and previews go through it, and a length of 0 tells
 * them that the bytes are malformed. Character counting, prefix cutting and white_space_at look
 * only at byte patterns, so they accept bytes the strict decoder refuses. No state is kept between
 * calls, and the functions that return string views point into the caller's bytes, which must
 * outlive them.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tq::base {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence starting at text[pos]; gives its length and
// value, or length 0 for a malformed sequence.
size_t decode_at(std::string_view text, size_t pos, char32_t& out) {
  const auto b0 = static_cast<uint8_t>(text[pos]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t len;
  char32_t value;
  // The smallest code point that needs this length. Without it an overlong form would pass: C0 AF
  // carries 0x2F, below 0x80, and is refused.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > text.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  // out is written only after this test, so a caller must look at the length before the value. ED
  // A0 80 gives 0xD800, a surrogate, and is refused here.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  out = value;
  return len;
}

// Start of the UTF-8 sequence that ends just before `end`.
size_t previous_start(std::string_view text, size_t end) {
  // Needs end above 0. Steps back over at most three continuation bytes, so a long run of stray
  // ones cannot send it far; the result is only a candidate that the caller has to decode.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

}  // namespace

std::string_view trim_leading_unicode_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    const size_t len = decode_at(text, begin, c);
    if (len == 0 || !is_unicode_space(c)) break;
    begin += len;
  }
  return text.substr(begin);
}

std::string_view trim_trailing_unicode_space(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    const size_t start = previous_start(text, end);
    char32_t c;
    const size_t len = decode_at(text, start, c);
    // The decoded length must reach exactly to end. For the bytes 20 80 the candidate start is the
    // space, but it decodes to 1 byte of 2, so the stray 80 stops the trimming.
    if (len != end - start || !is_unicode_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_space(std::string_view text) {
  return trim_trailing_unicode_space(trim_leading_unicode_space(text));
}

bool is_unicode_white_space(char32_t c) { return is_unicode_space(c); }

size_t decode_utf8_at(std::string_view text, size_t pos, char32_t& out) { return decode_at(text, pos, out); }

size_t utf8_lead_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

bool white_space_at(std::string_view text, size_t offset, size_t* length) {
  size_t n = utf8_lead_length(static_cast<unsigned char>(text[offset]));
  // Clips a cut sequence to the bytes left, so the reads of p below stay inside the text. offset
  // itself must be inside it already.
  if (offset + n > text.size()) n = text.size() - offset;
  if (length != nullptr) *length = n;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data() + offset);
  char32_t c = p[0];
  // Joins the payload bits without validating them: E3 80 80 gives 3 << 12, which is U+3000, a
  // white-space character.
  switch (n) {
    case 2: c = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu); break;
    case 3: c = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu); break;
    case 4: c = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu); break;
    default: break;
  }
  return is_unicode_space(c);
}

size_t utf8_character_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view utf8_prefix(std::string_view text, size_t count) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Cuts only at the first byte of the character after the last one wanted, so no character is
    // split. For "aéb" and count 2 the cut falls at byte 3, before b.
    if (characters == count) return text.substr(0, i);
    ++characters;
  }
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  // The top bit of each of eight bytes. The test is the same in either byte order, and memcpy
  // allows a word at an unaligned position.
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  for (size_t pos = 0; pos < bytes.size();) {
    // ASCII, most of what is checked (base64 embeddings, keys, numbers),
    // goes eight bytes at a time.
    uint64_t word;
    if (pos + sizeof word <= bytes.size() &&
        (std::memcpy(&word, bytes.data() + pos, sizeof word), (word & kHighBits) == 0)) {
      pos += sizeof word;
      continue;
    }
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t c;
    const size_t len = decode_at(bytes, pos, c);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string lower_hex8(uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(8, '0');
  // Fills from the right, one hex digit per four bits, so the zeros already there pad the left:
  // 0x1A2B gives 00001a2b.
  for (int i = 7; i >= 0; --i, value >>= 4) out[i] = kDigits[value & 0xF];
  return out;
}

void append_control_escaped(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
      continue;
    }
    // The C1 control characters U+0080..U+009F (UTF-8 C2 80..C2 9F).
    if (c == 0xc2 && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", next);
        out += buf;
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
}

std::optional<uint64_t> parse_plus_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With 1844674407370955161 so far, a 5 gives
    // the 64-bit maximum and passes, while a 6 lowers the limit to 1844674407370955160 and gives
    // none.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  size_t plain_from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"' && text[i] != '\\') continue;
    // Passes on the whole run before the quote or backslash, because the control escaping needs
    // both bytes of a C1 character together. The mark itself is escaped here, since that helper
    // leaves it alone.
    append_control_escaped(out, text.substr(plain_from, i - plain_from));
    out += '\\';
    out += text[i];
    plain_from = i + 1;
  }
  append_control_escaped(out, text.substr(plain_from));
  out.push_back('"');
  return out;
}

namespace {

bool hidden_code_point(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

std::string displayable(std::string_view text, bool double_backslashes) {
  std::string out;
  out.reserve(text.size());
  char buf[16];
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    const size_t len = decode_at(text, pos, c);
    // Moves on by a single byte, so decoding picks up again at the next one: E2 followed by "("
    // shows as \x{e2}(.
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned char>(text[pos]));
      out += buf;
      ++pos;
      continue;
    }
    // Doubling lets a reader tell a backslash in the text from one that starts an escape written
    // here.
    if (c == U'\\' && double_backslashes) {
      out += "\\\\";
    } else if (hidden_code_point(c)) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(text.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

}  // namespace

std::string displayable_text(std::string_view text) { return displayable(text, true); }

std::string displayable_escaped_text(std::string_view text) { return displayable(text, false); }

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::vector<std::string_view> split_on(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    // The last part is pushed even when empty, so the result has at least one part: "" gives one,
    // and "a#" split on # gives a and an empty one.
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string one_line_preview(std::string_view text, size_t max) {
  // A malformed byte counts as one character of its own.
  const auto next_length = [&](size_t at, char32_t& cp) {
    const size_t n = decode_utf8_at(text, at, cp);
    if (n != 0) return n;
    cp = static_cast<unsigned char>(text[at]);
    return size_t{1};
  };
  std::string out;
  out.reserve(std::min<size_t>(text.size(), 4096 + 24));
  size_t emitted = 0;
  bool last_was_space = false;
  size_t i = 0;
  while (i < text.size() && emitted < max) {
    char32_t cp = 0;
    const size_t n = next_length(i, cp);
    if (!is_unicode_white_space(cp)) {
      out.append(text.substr(i, n));
      ++emitted;
      last_was_space = false;
    } else if (!last_was_space) {
      out.push_back(' ');
      ++emitted;
      last_was_space = true;
    }
    i += n;
  }
  size_t total = emitted;
  // Counts what is left without joining white space. For "a  b c" and max 2 the loop stops after a
  // and one space, four characters remain, and the total shown is 6.
  for (char32_t cp = 0; i < text.size(); ++total) i += next_length(i, cp);
  if (total > max) out += " ... [" + std::to_string(total) + " chars]";
  return out;
}

size_t byte_order_mark_length(std::string_view text) { return text.starts_with("\xEF\xBB\xBF") ? 3 : 0; }

}  // namespace tq::base
