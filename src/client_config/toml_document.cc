#include "client_config/toml_document.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "client_config/file_facts.h"

namespace tq::client_config {
namespace {

// The parser tells whether a character from U+00A0 to U+FEFF is whitespace
// by blocks of 0x3FA characters from U+00A0, and has no answer in three of
// them (0, 11 and 63) but for the few it names.
bool whitespace_lookup_fails(char32_t c) {
  if (c <= 0xA0 || c >= 0xFEFF || c == 0x3000) return false;
  const uint32_t block = (c - 0xA0) / 0x3FA;
  return block == 0 || block == 11 || block == 63;
}

// Whether the character at text[at] is one of those (the text is UTF-8).
bool lookup_fails_at(std::string_view text, size_t at) {
  if (at >= text.size() || static_cast<unsigned char>(text[at]) < 0x80) return false;
  char32_t c = 0;
  return base::decode_utf8_at(text, at, c) > 0 && whitespace_lookup_fails(c);
}

size_t run_of(std::string_view text, size_t at, char c) {
  size_t n = 0;
  while (at + n < text.size() && text[at + n] == c) ++n;
  return n;
}

// Past the closing delimiter of a multi-line string whose content starts at
// `at`: three to five quotes end it (up to two of them its own).
size_t past_multi_line_end(std::string_view text, size_t at, char quote, bool escapes, bool& asks_failing) {
  while (at < text.size()) {
    const char c = text[at];
    if (c == quote) {
      const size_t quotes = run_of(text, at, quote);
      at += quotes >= 3 ? std::min<size_t>(quotes, 5) : quotes;
      if (quotes >= 3) return at;
      continue;
    }
    if (escapes && c == '\\') {
      // The parser asks of the character after the backslash whether it is
      // whitespace, and then of each after it while they are, line breaks
      // of a line-ending backslash included.
      size_t next = at + 1;
      while (next < text.size() && std::string_view(" \t\r\n\v\f").find(text[next]) != std::string_view::npos) ++next;
      if (lookup_fails_at(text, next)) {
        asks_failing = true;
        return text.size();
      }
      // Without white space the next character is the escaped one.
      at = next == at + 1 ? next + 1 : next;
      continue;
    }
    ++at;
  }
  return at;
}

// Past the closing quote of a one-line string whose content starts at `at`
// (or its line's end, where the parser stops).
size_t past_one_line_end(std::string_view text, size_t at, char quote, bool escapes) {
  while (at < text.size() && text[at] != quote && text[at] != '\n') at += escapes && text[at] == '\\' ? 2 : 1;
  return std::min(at + 1, text.size());
}

// Where a bare value (a number, a date, a boolean, a sign) ends for the
// parser. Up to there it asks of every character whether it is white space,
// quotes and '=' included: `a = 1"x"` and `a = 1="x"` are one value to it,
// not a number and a string.
bool ends_bare_value(char c) { return std::string_view(" \t\r\n]},#").find(c) != std::string_view::npos; }

// A local date of a bare value followed by a space and a digit is scanned on
// as a date and time (`1979-05-27 07:32:00`).
bool is_bare_date(std::string_view value) {
  std::string digits;
  for (char c : value) {
    if (c != '_') digits.push_back(c);
  }
  if (digits.size() != 10 || digits[4] != '-' || digits[7] != '-') return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
}

// Whether the parser would ask about a character it has no answer for. It
// follows the parser from key to value, into arrays and inline tables, so
// that a quote is taken for a string only where the parser starts one.
bool asks_where_lookup_fails(std::string_view text) {
  enum class Expect { kKey, kValue, kAfterValue };
  Expect expect = Expect::kKey;
  std::vector<char> open;  // '[' of each array, '{' of each inline table, innermost last
  size_t bare_start = std::string_view::npos;
  size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (bare_start != std::string_view::npos) {
      const bool date_goes_on = c == ' ' && at + 1 < text.size() && text[at + 1] >= '0' && text[at + 1] <= '9' &&
                                is_bare_date(text.substr(bare_start, at - bare_start));
      if (!ends_bare_value(c) || date_goes_on) {
        if (lookup_fails_at(text, at)) return true;
        ++at;
        continue;
      }
      bare_start = std::string_view::npos;
      expect = Expect::kAfterValue;
    }
    if (c == '#') {
      at = text.find('\n', at);
      if (at == std::string_view::npos) return false;
      continue;
    }
    if (c == '"' || c == '\'') {
      if (run_of(text, at, c) >= 3) {
        bool asks_failing = false;
        at = past_multi_line_end(text, at + 3, c, c == '"', asks_failing);
        if (asks_failing) return true;
      } else {
        at = past_one_line_end(text, at + 1, c, c == '"');
      }
      // Where a value is due the string is that value; a quoted key leaves
      // the parser still before its '='.
      if (expect == Expect::kValue) expect = Expect::kAfterValue;
      continue;
    }
    if (lookup_fails_at(text, at)) return true;
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
        break;
      case '\n':
        // Arrays go on over lines; a key/value pair ends with its line.
        if (open.empty()) expect = Expect::kKey;
        break;
      case '=':
        if (expect == Expect::kKey) expect = Expect::kValue;
        break;
      case '[':
        // Where a key is due it opens a table's header instead.
        if (expect == Expect::kValue) open.push_back('[');
        break;
      case '{':
        if (expect == Expect::kValue) {
          open.push_back('{');
          expect = Expect::kKey;
        }
        break;
      case ']':
      case '}':
        if (!open.empty() && expect != Expect::kKey) {
          open.pop_back();
          expect = Expect::kAfterValue;
        } else if (!open.empty() && c == '}' && open.back() == '{') {
          open.pop_back();  // an empty inline table
          expect = Expect::kAfterValue;
        }
        break;
      case ',':
        if (!open.empty()) expect = open.back() == '[' ? Expect::kValue : Expect::kKey;
        break;
      default:
        if (expect == Expect::kValue) bare_start = at;
        break;
    }
    ++at;
  }
  return false;
}

}  // namespace

std::optional<toml::table> parse_toml_document(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  if (is_ascii_blank(text)) return toml::table{};
  if (asks_where_lookup_fails(text)) return std::nullopt;
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace tq::client_config
