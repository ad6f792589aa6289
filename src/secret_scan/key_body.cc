#include "secret_scan/key_body.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "secret_scan/key_structure.h"

namespace tq::secret_scan {
namespace {

constexpr size_t kTextLimit = 64 * 1024;
// Far more characters than the opening of any key needs.
constexpr size_t kGatherLimit = 8 * 1024;
// A key's lines are 64 to 76 characters, its last one whatever is left; a
// shorter run with more after it is a word of prose.
constexpr size_t kShortestLine = 16;
// This much of a key's secret is a key, even when a cut mark follows.
constexpr size_t kShortenedKeyMaterial = 16;
// A run of one character this long is no key's text.
constexpr size_t kFillerRun = 4;

// The tags that a page or an exported document puts around a key's lines.
// Any other ("<snip>", "<your key here>") is a cut mark.
constexpr std::array<std::string_view, 38> kMarkupTags = {
    "a",    "b",      "i",     "u",     "s",     "br",    "p",     "div",     "span",       "li",
    "ul",   "ol",     "pre",   "code",  "tt",    "kbd",   "samp",  "font",    "td",         "tr",
    "th",   "table",  "tbody", "thead", "dd",    "dt",    "dl",    "section", "blockquote", "strong",
    "em",   "small",  "wbr",   "body",  "html",  "head",  "mark",  "article"};

enum class Escapes { kString, kRtf };

struct Gathered {
  std::string chars;  // base64 characters in order, up to the first '='
  bool cut = false;   // ended by a mark that is no part of a key's text
  bool encrypted_pem = false;
  bool saw_backslash = false;
};

bool is_base64_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool is_control_letter(char c) { return c >= 'a' && c <= 'z'; }
bool is_decimal(char c) { return c >= '0' && c <= '9'; }

// The end of an HTML tag at `at` ('<') when it is markup, else npos.
size_t markup_tag_end(std::string_view text, size_t at) {
  const size_t close = text.substr(at, 512).find('>');
  if (close == std::string_view::npos) return std::string_view::npos;
  size_t p = at + 1;
  if (p < text.size() && text[p] == '/') ++p;
  size_t q = p;
  while (q < at + close && (std::isalnum(static_cast<unsigned char>(text[q])) || text[q] == ':')) ++q;
  const std::string name = base::ascii_lower(text.substr(p, q - p));
  const bool office = name.find(':') != std::string::npos;  // "<o:p>", "<w:br/>"
  const bool known = std::find(kMarkupTags.begin(), kMarkupTags.end(), name) != kMarkupTags.end();
  return known || office ? at + close + 1 : std::string_view::npos;
}

// A character reference at `at` ('&'): its length and, for a numeric one
// that stands for a base64 character ("&#43;" is '+'), that character.
size_t character_reference(std::string_view text, size_t at, char& stands_for) {
  stands_for = '\0';
  const size_t semicolon = text.substr(at, 12).find(';');
  if (semicolon == std::string_view::npos || semicolon < 2) return 0;
  const std::string_view name = text.substr(at + 1, semicolon - 1);
  if (name.front() == '#') {
    unsigned long code = 0;
    const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    for (char c : digits) {
      const int v = is_decimal(c) ? c - '0' : hex && std::isxdigit(static_cast<unsigned char>(c)) ? (std::tolower(c) - 'a' + 10) : -1;
      if (v < 0) return 0;
      code = code * (hex ? 16 : 10) + static_cast<unsigned long>(v);
      if (code > 0x10FFFF) return 0;
    }
    if (code < 0x80 && (is_base64_letter(static_cast<char>(code)) || code == '=')) stands_for = static_cast<char>(code);
    return semicolon + 1;
  }
  return std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })
             ? semicolon + 1
             : 0;
}

// The length of the escape at `at` ('\\'): a string's ("\n", "\u000A") or
// an RTF control word with its number and delimiting blank ("\par ",
// "\fs20 ", "\'e9").
size_t escape_length(std::string_view text, size_t at, Escapes escapes) {
  if (at + 1 >= text.size()) return 1;
  const char next = text[at + 1];
  if (escapes == Escapes::kString) return next == 'u' ? std::min<size_t>(6, text.size() - at) : 2;
  if (next == '\'') return std::min<size_t>(4, text.size() - at);
  if (!is_control_letter(next)) return 2;
  size_t p = at + 1;
  while (p < text.size() && is_control_letter(text[p])) ++p;
  if (p < text.size() && text[p] == '-') ++p;
  while (p < text.size() && is_decimal(text[p])) ++p;
  if (p < text.size() && text[p] == ' ') ++p;
  return p - at;
}

bool is_line_end(std::string_view text, size_t at) {
  return text[at] == '\n' || text[at] == '\r' ||
         (text[at] == '\\' && at + 1 < text.size() && (text[at + 1] == 'n' || text[at + 1] == 'r'));
}

// The length of a comment's, a quotation's or a list's mark at `at`, the
// start of a line ("#", ">", "*", "- ", ";", "!", "%", and slashes that no
// base64 letter follows, "// " or "/*"), or 0: a line of a key's own may
// begin with "/".
size_t line_mark_length(std::string_view text, size_t at) {
  const char c = text[at];
  if (c == '/') {
    size_t after = at;
    while (after < text.size() && text[after] == '/') ++after;
    return after < text.size() && is_base64_letter(text[after]) ? 0 : after - at;
  }
  return std::string_view("#>*;!%").find(c) != std::string_view::npos || text.substr(at, 2) == "- " ? 1 : 0;
}

// Armor headers before the body: OpenPGP's "Version: ...", encrypted PEM's
// "Proc-Type: 4,ENCRYPTED" and "DEK-Info: ...". The end of the header line
// at `at`, or npos when none starts there.
size_t armor_header_end(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && end - at < 256 && !is_line_end(text, end) && text[end] != '<') ++end;
  return text.substr(at, end - at).find(": ") != std::string_view::npos ? end : std::string_view::npos;
}

// The base64 of `text`, the body as is_key_body bounds it.
Gathered gather(std::string_view text, Escapes escapes) {
  Gathered g;
  size_t run = 0;
  size_t last_run = 0;
  bool line_start = true;
  auto end_run = [&] {
    if (run != 0) last_run = run;
    run = 0;
  };
  size_t at = 0;
  while (at < text.size() && g.chars.size() < kGatherLimit) {
    const char c = text[at];
    if (line_start && g.chars.empty() && run == 0 && is_base64_letter(c) && c != '/') {
      if (const size_t header_end = armor_header_end(text, at); header_end != std::string_view::npos) {
        if (text.substr(at, header_end - at).starts_with("DEK-Info:")) g.encrypted_pem = true;
        at = header_end;
        continue;
      }
    }
    // A comment's, a quotation's or a list's mark before a line.
    if (line_start && run == 0) {
      if (const size_t mark = line_mark_length(text, at); mark != 0) {
        at += mark;
        continue;
      }
    }
    char letter = is_base64_letter(c) ? c : '\0';
    size_t width = 1;
    if (c == '\\' && escapes == Escapes::kString && text.substr(at, 2) == "\\/") {
      letter = '/';  // JSON may escape the solidus
      width = 2;
    }
    if (c == '&') {
      width = character_reference(text, at, letter);
      if (width == 0) {
        g.cut = true;
        break;
      }
      if (letter == '=') break;
    }
    if (letter != '\0') {
      // A lone '+' joins two strings of code ("...\n" +).
      const bool joins_strings = letter == '+' && run == 0 && c == '+' &&
                                 (at + 1 >= text.size() || !is_base64_letter(text[at + 1]));
      if (!joins_strings) {
        if (run == 0 && last_run != 0 && last_run < kShortestLine) {
          g.cut = true;
          break;
        }
        g.chars.push_back(letter);
        ++run;
        line_start = false;
      }
      at += width;
      continue;
    }
    if (c == '=') break;  // padding, or OpenPGP's checksum line: the data ends
    if (c == '-') {
      if (text.substr(at, 5) != "-----") g.cut = true;
      break;  // the END boundary, or another block's
    }
    end_run();
    if (c == '&') {  // a reference to no base64 character: a line end or a blank
      line_start = true;
      at += width;
      continue;
    }
    if (c == '\\') {
      g.saw_backslash = true;
      line_start = line_start || is_line_end(text, at);
      at += escape_length(text, at, escapes);
      continue;
    }
    if (c == '<') {
      const size_t tag_end = markup_tag_end(text, at);
      if (tag_end == std::string_view::npos) {
        g.cut = true;
        break;
      }
      line_start = true;
      at = tag_end;
      continue;
    }
    if (c == '\n' || c == '\r') {
      line_start = true;
      ++at;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '|' || c == '"' || c == '\'' || c == '`' || c == ',' ||
        (escapes == Escapes::kRtf && (c == '{' || c == '}'))) {
      ++at;
      continue;
    }
    if (text.substr(at, 2) == "\xC2\xA0") {  // a no-break space
      at += 2;
      continue;
    }
    // Where a value of code or data closes, the body ends with it; any
    // other character is a cut mark ("...", "(truncated)", "[REDACTED]").
    if (c != ')' && c != ']' && c != '}' && c != ';') g.cut = true;
    break;
  }
  return g;
}

// The bytes of the secret that the characters show as they stand: those
// in the structure's material range decoded from characters outside a run
// of one character four or more long, which someone typed in place of a
// key's text ("MIIEowIBAAKCAQEAxxxx"); a key's own text holds such a run
// about once in 250,000 characters.
size_t material_shown(const std::string& chars, size_t decoded_size, const KeyOpening& opening) {
  std::vector<bool> filler(chars.size(), false);
  for (size_t start = 0; start < chars.size();) {
    size_t end = start + 1;
    while (end < chars.size() && chars[end] == chars[start]) ++end;
    if (end - start >= kFillerRun) std::fill(filler.begin() + start, filler.begin() + end, true);
    start = end;
  }
  size_t shown = 0;
  for (size_t at = opening.material_begin; at < std::min(opening.material_end, decoded_size); ++at) {
    // Byte `at` is bits 8at to 8at+7, carried by these two characters.
    if (!filler[at * 8 / 6] && !filler[(at * 8 + 7) / 6]) ++shown;
  }
  return shown;
}

bool judge(const Gathered& g) {
  // A lone character past the last whole byte carries none.
  const std::string_view chars =
      std::string_view(g.chars).substr(0, g.chars.size() % 4 == 1 ? g.chars.size() - 1 : g.chars.size());
  const std::optional<std::string> decoded = base::decode_lenient_base64(chars);
  if (!decoded || decoded->empty()) return false;
  KeyOpening opening;
  if (g.encrypted_pem) {
    opening.opens_key = true;
    opening.material_end = decoded->size();
  } else {
    opening = read_key_opening(*decoded);
  }
  return opening.opens_key &&
         (!g.cut || material_shown(g.chars, decoded->size(), opening) >= kShortenedKeyMaterial);
}

}  // namespace

bool is_key_body(std::string_view rest) {
  rest = rest.substr(0, kTextLimit);
  rest = rest.substr(0, rest.find("-----BEGIN "));
  const Gathered as_string = gather(rest, Escapes::kString);
  if (judge(as_string)) return true;
  return as_string.saw_backslash && judge(gather(rest, Escapes::kRtf));
}

}  // namespace tq::secret_scan
