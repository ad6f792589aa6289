/*
 * Parses the bytes of one vCard or calendar item into a list of named properties and offers
 * helpers to look them up and interpret them. Parsing runs in stages: physical lines are joined
 * into logical ones, each is split into name, parameters and value, and the value is converted to
 * UTF-8. Values keep their backslash escapes, so text must still go through unescape_ical_text,
 * and dates through parse_ical_datetime. Properties keep their order in the item, which is what
 * makes the "first" lookups meaningful.
 */
#include "sources/ical_properties.h"

#include "base/text.h"
#include "base/time.h"
#include "fts/utf8.h"

namespace tq::sources {

namespace {

bool contains_ignore_case(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (base::equals_ignore_ascii_case(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

// Splits at `sep` outside double quotes; quote characters stay.
std::vector<std::string_view> split_outside_quotes(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    if (text[i] == sep && !quoted) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece is added even when empty, so the result has at least one element and the caller
  // may use pieces[0] unchecked.
  pieces.push_back(text.substr(start));
  return pieces;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_quoted_printable(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    // Both digits must exist before they are read. "=C3=A9" gives the two bytes C3 A9, while an
    // "=" without two hex digits after it is copied as it is.
    if (raw[i] == '=' && i + 2 < raw.size()) {
      const int hi = hex_value(raw[i + 1]);
      const int lo = hex_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  // Each byte value is taken as the code point: E9 becomes U+00E9, two bytes in UTF-8. The loop
  // variable is unsigned so that bytes above 7F do not turn negative.
  for (unsigned char c : bytes) base::append_utf8(out, c);
  return out;
}

}  // namespace

std::vector<IcalProperty> unfold_ical_lines(std::string_view item) {
  // 1. Physical lines.
  std::vector<std::string_view> physical;
  for (size_t start = 0;;) {
    const size_t lf = item.find('\n', start);
    std::string_view line = item.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    physical.push_back(line);
    // The text after the last LF counts as a line; when the item ends with LF that line is empty
    // and is skipped in step 3.
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  // 2. Unfolding.
  std::vector<std::string> logical;
  bool soft = false;
  for (std::string_view line : physical) {
    if (soft) {
      // A soft break joins the whole next line, leading blanks included, because the "=" marked
      // the break and not the indent. soft is set only after a line was added, so back() is valid
      // here.
      logical.back().append(line);
      if (!line.empty() && line.back() == '=') {
        logical.back().pop_back();
      } else {
        soft = false;
      }
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !logical.empty()) {
      // Exactly one blank is removed: "SUMMARY:Tea" followed by " m call" gives "SUMMARY:Team
      // call".
      logical.back().append(line.substr(1));
    } else {
      logical.emplace_back(line);
      // The encoding has to be named on the line, since base64 data may also end in "=" and would
      // otherwise swallow the next property.
      if (contains_ignore_case(line, "QUOTED-PRINTABLE") && !line.empty() && line.back() == '=') {
        logical.back().pop_back();
        soft = true;
      }
    }
  }
  // 3. Parsing.
  std::vector<IcalProperty> properties;
  int depth = 0;
  for (const std::string& line : logical) {
    if (line.empty()) continue;
    bool quoted = false;
    size_t colon = std::string::npos;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') quoted = !quoted;
      // The first colon outside quotes ends the head, so a quoted parameter such as CN="A: B"
      // stays whole, and later colons belong to the value.
      if (line[i] == ':' && !quoted) {
        colon = i;
        break;
      }
    }
    if (colon == std::string::npos) continue;
    const std::string_view head = std::string_view(line).substr(0, colon);
    const std::string_view raw_value = std::string_view(line).substr(colon + 1);
    const std::vector<std::string_view> pieces = split_outside_quotes(head, ';');
    IcalProperty p;
    std::string name(base::trim_unicode_space(fts::utf8_lossy(pieces[0])));
    // Drops a group prefix: "item1.EMAIL" becomes "EMAIL".
    if (const size_t dot = name.rfind('.'); dot != std::string::npos) name.erase(0, dot + 1);
    p.name = std::move(name);
    for (char& c : p.name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    for (size_t i = 1; i < pieces.size(); ++i) {
      const std::string piece = fts::utf8_lossy(pieces[i]);
      std::string key;
      std::string value;
      if (const size_t eq = piece.find('='); eq != std::string::npos) {
        key = std::string(base::trim_unicode_space(std::string_view(piece).substr(0, eq)));
        std::string_view v = std::string_view(piece).substr(eq + 1);
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        value = std::string(v);
      } else {
        // A bare parameter, as in "TEL;HOME", is stored under TYPE. This is why the encoding test
        // below looks at TYPE as well as ENCODING.
        key = "TYPE";
        value = std::string(base::trim_unicode_space(piece));
      }
      for (char& c : key) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      p.params.emplace_back(std::move(key), std::move(value));
    }
    bool qp = false;
    std::optional<std::string> charset;
    for (const auto& [key, value] : p.params) {
      if ((key == "TYPE" || key == "ENCODING") && base::equals_ignore_ascii_case(value, "QUOTED-PRINTABLE")) qp = true;
      if (key == "CHARSET" && !charset) charset = base::ascii_lower(value);
    }
    // Quoted-printable comes off first because it yields bytes in the declared character set;
    // converting before that would see only the "=E9" text.
    const std::string bytes = qp ? decode_quoted_printable(raw_value) : std::string(raw_value);
    const bool single_byte = charset && (charset->find("8859") != std::string::npos ||
                                         charset->find("latin") != std::string::npos ||
                                         charset->find("1252") != std::string::npos || *charset == "us-ascii");
    p.value = single_byte ? latin1_to_utf8(bytes) : fts::utf8_lossy(bytes);
    if (p.name == "BEGIN") {
      ++depth;
    } else if (p.name == "END") {
      if (depth > 0) --depth;
    } else if (depth == 1) {
      // Kept only at depth 1, directly inside the item: an alarm nested in an event raises the
      // depth to 2, so its properties do not mix with the event's. Text without a BEGIN line
      // yields nothing.
      properties.push_back(std::move(p));
    }
  }
  return properties;
}

std::string unescape_ical_text(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      // Advancing i consumes the pair at once, so an escaped backslash followed by "n" gives a
      // backslash and an "n", not a line break. A lone backslash at the end is kept.
      const char next = text[++i];
      if (next == 'n' || next == 'N') {
        out.push_back('\n');
      } else {
        out.push_back(next);
      }
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<IcalDateTime> parse_ical_datetime(std::string_view value) {
  std::string kept;
  for (char c : base::trim_unicode_space(value)) {
    // Separators and a final "Z" fall away: "2024-01-05T09:30:00Z" becomes "20240105T093000".
    if ((c >= '0' && c <= '9') || c == 'T') kept.push_back(c);
  }
  const size_t t = kept.find('T');
  const std::string date = kept.substr(0, t);
  // What remains before the first "T" is digits only, so with eight of them the stoi calls below
  // cannot throw.
  if (date.size() != 8 || date.find('T') != std::string::npos) return std::nullopt;
  const int year = std::stoi(date.substr(0, 4));
  const unsigned month = static_cast<unsigned>(std::stoi(date.substr(4, 2)));
  const unsigned day = static_cast<unsigned>(std::stoi(date.substr(6, 2)));
  if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1) return std::nullopt;
  int hour = 0, minute = 0, second = 0;
  if (t != std::string::npos) {
    const std::string time = kept.substr(t + 1);
    auto two = [&](size_t at) -> int {
      if (at + 2 > time.size()) return -1;
      const char a = time[at];
      const char b = time[at + 1];
      if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
      return (a - '0') * 10 + (b - '0');
    };
    // Fewer than four characters after the "T" leave the time at midnight. Unreadable hours or
    // minutes reject the value, while unreadable seconds count as 0.
    if (time.size() >= 4) {
      hour = two(0);
      minute = two(2);
      if (hour < 0 || minute < 0) return std::nullopt;
      if (time.size() >= 6) second = std::max(two(4), 0);
    }
  }
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // Counts from 1970 with no zone applied: 1970-01-02 at 01:00 is 1 * 86400 + 3600 = 90000
  // seconds.
  const int64_t seconds = base::days_from_civil(base::CivilDate{year, month, day}) * 86400 + hour * 3600 +
                          minute * 60 + second;
  // The result is unsigned, so a moment before 1970 is refused instead of wrapping to a huge
  // number.
  if (seconds < 0) return std::nullopt;
  char buf[32];
  if (t == std::string::npos) {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", year, month, day);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d", year, month, day, hour, minute);
  }
  return IcalDateTime{static_cast<uint64_t>(seconds) * 1000, buf};
}

const IcalProperty* first_property(const std::vector<IcalProperty>& properties, std::string_view name) {
  for (const IcalProperty& p : properties) {
    // The comparison is exact and stored names are upper case, so callers must pass upper case.
    // The pointer refers into the vector and is valid only while that is alive and unchanged.
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::optional<std::string> first_param(const IcalProperty& property, std::string_view key) {
  for (const auto& [k, v] : property.params) {
    // Returns a copy, and an empty optional is distinct from a parameter present with an empty
    // value.
    if (base::equals_ignore_ascii_case(k, key)) return v;
  }
  return std::nullopt;
}

}  // namespace tq::sources
