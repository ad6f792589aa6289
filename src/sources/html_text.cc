/*
 * Turns HTML into plain text in three string passes: markup out, then character references
 * decoded, then white space collapsed. Each pass reads a view and builds a new string, so they
 * share nothing but that text. The order matters: "&lt;" must get through markup removal before it
 * becomes a literal "<", and white space from tags or from references such as "&#10;" must exist
 * before the last pass can fold it.
 */
#include "sources/html_text.h"

#include <cstring>
#include <optional>

#include "base/text.h"

namespace tq::sources {

namespace {

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The end of a script or style element's content: the ">" after the first
// "</name" (compared lower-cased), or npos.
size_t element_close_end(std::string_view in, size_t from, std::string_view name) {
  const std::string closing = "</" + std::string(name);
  for (size_t pos = from; pos < in.size();) {
    const void* lt = std::memchr(in.data() + pos, '<', in.size() - pos);
    if (lt == nullptr) return std::string_view::npos;
    pos = static_cast<size_t>(static_cast<const char*>(lt) - in.data());
    // The length test keeps in[pos + k] inside the input, so a "<" too close to the end simply
    // fails to match.
    bool match = pos + closing.size() <= in.size();
    for (size_t k = 0; match && k < closing.size(); ++k) match = lower(in[pos + k]) == closing[k];
    // A closing tag without its ">" gives npos as well, and the caller then drops the rest of the
    // input.
    if (match) return in.find('>', pos);
    ++pos;
  }
  return std::string_view::npos;
}

std::string remove_markup(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t pos = 0;
  while (pos < in.size()) {
    const void* lt = std::memchr(in.data() + pos, '<', in.size() - pos);
    if (lt == nullptr) {
      out.append(in.substr(pos));
      break;
    }
    const size_t at = static_cast<size_t>(static_cast<const char*>(lt) - in.data());
    out.append(in.substr(pos, at - pos));
    // A comment leaves no space behind, so words on its two sides join. It is tested before the
    // general tag scan because quotes and ">" inside a comment must not steer that scan.
    if (in.compare(at, 4, "<!--") == 0) {
      const size_t close = in.find("-->", at + 4);
      if (close == std::string_view::npos) return out;
      pos = close + 3;
      continue;
    }
    const unsigned char next = at + 1 < in.size() ? static_cast<unsigned char>(in[at + 1]) : 0;
    if (at + 1 >= in.size() || !(is_ascii_letter(next) || next == '/' || next == '!' || next == '?')) {
      // A "<" that cannot open a tag is text: "a < b" keeps its sign, and scanning resumes one
      // byte later.
      out.push_back('<');
      pos = at + 1;
      continue;
    }
    // Tracks the open quote character so that a ">" inside an attribute value does not end the
    // tag; the other kind of quote inside it is ignored.
    char quote = 0;
    size_t gt = std::string_view::npos;
    for (size_t k = at + 1; k < in.size(); ++k) {
      const char c = in[k];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        gt = k;
        break;
      }
    }
    if (gt == std::string_view::npos) {
      // With no closing ">" the remainder is kept as text, unlike an unclosed comment or script,
      // whose remainder is dropped.
      out.append(in.substr(at));
      return out;
    }
    std::string tag = base::ascii_lower(in.substr(at + 1, gt - at - 1));
    const std::string_view t = base::trim_leading_unicode_space(tag);
    const std::string_view element = t.rfind("script", 0) == 0 ? "script" : (t.rfind("style", 0) == 0 ? "style" : "");
    if (!element.empty()) {
      out.push_back(' ');
      const size_t end = element_close_end(in, gt + 1, element);
      if (end == std::string_view::npos) return out;
      pos = end + 1;
      continue;
    }
    if (!t.empty() && (t.front() == '!' || t.front() == '?')) {
      pos = gt + 1;
      continue;
    }
    // A tag becomes a space so that "one" and "two" on either side of a line break tag stay two
    // words; the last pass merges the extra spaces.
    out.push_back(' ');
    pos = gt + 1;
  }
  return out;
}

std::optional<char32_t> named_reference(std::string_view name) {
  struct Named {
    std::string_view name;
    char32_t cp;
  };
  static constexpr Named kNamed[] = {
      {"lt", '<'},         {"gt", '>'},         {"amp", '&'},        {"quot", '"'},       {"apos", '\''},
      {"nbsp", ' '},       {"ndash", 0x2013},   {"mdash", 0x2014},   {"lsquo", 0x2018},   {"rsquo", 0x2019},
      {"ldquo", 0x201C},   {"rdquo", 0x201D},   {"hellip", 0x2026},
  };
  for (const Named& n : kNamed) {
    if (n.name == name) return n.cp;
  }
  return std::nullopt;
}

int digit_value(char c, unsigned base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  // The base check rejects letters in decimal references: "a" is 10, which is not below 10.
  return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

std::optional<char32_t> numeric_reference(std::string_view name) {
  if (name.empty() || name.front() != '#') return std::nullopt;
  name.remove_prefix(1);
  unsigned base = 10;
  if (!name.empty() && (name.front() == 'x' || name.front() == 'X')) {
    base = 16;
    name.remove_prefix(1);
  }
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : name) {
    const int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    value = value * base + static_cast<unsigned>(d);
    // Checked after each digit, so value is below 2^32 before the next multiplication and cannot
    // overflow 64 bits however long the digits run.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  // Surrogates and values above 0x10FFFF are not characters that UTF-8 can encode, so such a
  // reference stays as written.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

std::string decode_references(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t pos = 0;
  while (pos < in.size()) {
    const void* amp = std::memchr(in.data() + pos, '&', in.size() - pos);
    if (amp == nullptr) {
      out.append(in.substr(pos));
      break;
    }
    const size_t at = static_cast<size_t>(static_cast<const char*>(amp) - in.data());
    out.append(in.substr(pos, at - pos));
    // The ";" must lie within 12 bytes counted from the "&", which leaves at most 10 for the name
    // and bounds the work per "&".
    size_t window_end = std::min(in.size(), at + 12);
    while (window_end < in.size() && window_end > at && (static_cast<unsigned char>(in[window_end]) & 0xC0) == 0x80) {
      --window_end;
    }
    const void* semi = std::memchr(in.data() + at, ';', window_end - at);
    std::optional<char32_t> decoded;
    // Without a decoded reference only the "&" is consumed, so in "&&lt;" the second one is still
    // decoded. Output is not scanned again: "&amp;lt;" gives "&lt;".
    size_t after = at + 1;
    if (semi != nullptr) {
      const size_t semi_at = static_cast<size_t>(static_cast<const char*>(semi) - in.data());
      const std::string_view name = in.substr(at + 1, semi_at - at - 1);
      decoded = named_reference(name);
      if (!decoded) decoded = numeric_reference(name);
      if (decoded) after = semi_at + 1;
    }
    if (decoded) {
      base::append_utf8(out, *decoded);
    } else {
      out.push_back('&');
    }
    pos = after;
  }
  return out;
}

std::string collapse_white_space(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool pending_space = false;
  for (size_t pos = 0; pos < in.size();) {
    char32_t c = 0;
    size_t len = base::decode_utf8_at(in, pos, c);
    if (len == 0) {
      // Stepping one byte keeps the loop moving; the replacement character serves only the white
      // space test, and the input byte itself is copied.
      len = 1;
      c = 0xFFFD;
    }
    if (base::is_unicode_white_space(c)) {
      // White space is remembered, not written, until a later character needs it, so none appears
      // at the start or the end.
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(in.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

}  // namespace

std::string html_to_text(std::string_view html) {
  return collapse_white_space(decode_references(remove_markup(html)));
}

}  // namespace tq::sources
