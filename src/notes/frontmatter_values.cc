/*
 * Decides which front matter keys are dropped, undoes quoting, and rewrites inline flow values
 * ({...} or [...]) without their dropped keys. sanitize_flow_value drives a FlowCursor over the
 * text; the cursor builds a tree of FlowValue nodes, leaves dropped parts out and remembers that
 * it did so, and render writes the tree back as text. Only when something was dropped does the new
 * text replace the original. The key test, is_dropped_frontmatter_key, is shared by the flow
 * reader and the line reader.
 */
#include "notes/frontmatter_values.h"

#include <unicode/uchar.h>

#include <array>
#include <memory>
#include <vector>

#include "base/text.h"
#include "base/unicode_case.h"

namespace tq::notes {

namespace {

// Matched anywhere in a normalised key, so entries must be lower case and free of blanks, "-" and
// "_", or they could never match.
constexpr std::array<std::string_view, 7> kDroppedParts = {"secret",  "token",      "password",  "passwd",
                                                           "apikey",  "credential", "privatekey"};
// Matched against the whole normalised key only: "publish" is dropped, "published" is kept.
constexpr std::array<std::string_view, 4> kDroppedExact = {"publish", "cssclass", "cssclasses", "position"};

bool is_label_char(char32_t c) {
  if (c == ' ' || c == '-' || c == '.' || c == '_') return true;
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Gives -1 for anything that is not a hexadecimal digit, which decode_quoted_scalar takes as a
// broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A parsed flow value: a scalar (its raw text), a pair (sequence item written
// as "key: value"), a map or a sequence.
struct FlowValue {
  enum class Kind { Scalar, Pair, Map, Sequence };
  Kind kind = Kind::Scalar;
  std::string text;  // scalar text, or the key of a pair
  // Null when the value was dropped; the key is then rendered alone.
  std::unique_ptr<FlowValue> value;  // a pair's value
  // The pointer is null for a key without a value or with a dropped one.
  std::vector<std::pair<std::string, std::unique_ptr<FlowValue>>> entries;  // a map's entries
  std::vector<FlowValue> items;  // a sequence's items
};

// Scalars are written as read, quotes included, while spacing between parts becomes uniform: {a:
// 1,b: 2} gives {a: 1, b: 2}.
std::string render(const FlowValue& v) {
  switch (v.kind) {
    case FlowValue::Kind::Scalar:
      return v.text;
    case FlowValue::Kind::Pair:
      return v.value ? v.text + ": " + render(*v.value) : v.text;
    case FlowValue::Kind::Map: {
      std::string out = "{";
      for (size_t i = 0; i < v.entries.size(); ++i) {
        if (i) out += ", ";
        out += v.entries[i].first;
        if (v.entries[i].second) out += ": " + render(*v.entries[i].second);
      }
      return out + "}";
    }
    case FlowValue::Kind::Sequence: {
      std::string out = "[";
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ", ";
        out += render(v.items[i]);
      }
      return out + "]";
    }
  }
  return {};
}

// Bounds the recursion, so a long run of opening brackets cannot exhaust the stack. The outermost
// collection has depth 0, so 64 levels are read and a deeper one is dropped whole.
constexpr int kMaxFlowDepth = 63;

// A forward-only reader over one flow value. It holds a view, so the text must outlive it, and
// peek may be called only when at_end is false. The dropped flag is never cleared once set.
class FlowCursor {
 public:
  explicit FlowCursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  size_t pos() const { return pos_; }
  bool dropped() const { return dropped_; }
  void mark_dropped() { dropped_ = true; }

  void bump() {
    if (at_end()) return;
    char32_t c;
    const size_t len = base::decode_utf8_at(text_, pos_, c);
    // An undecodable byte counts as one step, so a bump before the end makes progress on any
    // input.
    pos_ += len == 0 ? 1 : len;
  }

  void skip_white_space() {
    while (!at_end()) {
      char32_t c;
      const size_t len = base::decode_utf8_at(text_, pos_, c);
      if (len == 0 || !base::is_unicode_white_space(c)) return;
      pos_ += len;
    }
  }

  bool at_key_colon() const {
    if (at_end() || text_[pos_] != ':') return false;
    if (pos_ + 1 >= text_.size()) return true;
    const char next = text_[pos_ + 1];
    if (next == ',' || next == ']' || next == '}') return true;
    char32_t c;
    const size_t len = base::decode_utf8_at(text_, pos_ + 1, c);
    return len != 0 && base::is_unicode_white_space(c);
  }

  // One value at the given depth; none when it was dropped.
  std::optional<FlowValue> parse_value(int depth) {
    skip_white_space();
    // A key with nothing after its colon has an empty scalar as its value, which differs from a
    // dropped one.
    if (at_end()) return FlowValue{};
    const char c = peek();
    if (c == '[' || c == '{') return parse_collection(depth);
    std::string scalar = read_scalar(false);
    // The scalar was read without stopping at colons, so for {a: token: x} it is "token: x" and
    // has to be tested for a key of its own.
    if (flow_text_has_dropped_key(scalar)) {
      mark_dropped();
      return std::nullopt;
    }
    FlowValue v;
    v.text = std::move(scalar);
    return v;
  }

 private:
  std::optional<FlowValue> parse_collection(int depth) {
    if (depth > kMaxFlowDepth) {
      // The cursor must still pass the whole collection, or the parent would read its inside as
      // its own items.
      skip_bracketed();
      mark_dropped();
      return std::nullopt;
    }
    return peek() == '[' ? parse_sequence(depth) : parse_map(depth);
  }

  // Must start on an opening bracket: open then becomes 1 before the first closing one lowers it.
  // Both bracket kinds share the counter, and unclosed input ends at the end of the text.
  void skip_bracketed() {
    size_t open = 0;
    while (!at_end()) {
      const char c = peek();
      bump();
      if (c == '[' || c == '{') ++open;
      if ((c == ']' || c == '}') && --open == 0) return;
    }
  }

  // A sequence item or map key: a nested collection, or a plain scalar read
  // up to a key colon.
  std::optional<FlowValue> parse_key_item(int depth) {
    const char c = peek();
    if (c == '[' || c == '{') return parse_collection(depth);
    FlowValue v;
    v.text = read_scalar(true);
    return v;
  }

  // Reads items until "]" or the end of the text, stepping over stray "," and "}". For [a, token:
  // x, b: 1] it keeps the scalar a and the pair b, drops token, and renders as [a, b: 1].
  std::optional<FlowValue> parse_sequence(int depth) {
    bump();
    FlowValue seq;
    seq.kind = FlowValue::Kind::Sequence;
    for (;;) {
      skip_white_space();
      if (at_end()) break;
      const char c = peek();
      if (c == ',' || c == '}') {
        bump();
        continue;
      }
      if (c == ']') {
        bump();
        break;
      }
      const size_t before = pos_;
      std::optional<FlowValue> item = parse_key_item(depth + 1);
      // token:abc has no blank after the colon and so arrives as one scalar; this test finds the
      // key inside it. When a key colon follows, the key is judged below.
      if (item && item->kind == FlowValue::Kind::Scalar && !at_key_colon() && flow_text_has_dropped_key(item->text)) {
        mark_dropped();
        item.reset();
      }
      if (at_key_colon()) {
        bump();
        // Parsed before the key is judged, so the cursor also passes the value of a dropped key.
        std::optional<FlowValue> value = parse_value(depth + 1);
        const std::string key = item ? render(*item) : std::string();
        // No item here means that a collection used as the key was nested too deeply. Otherwise
        // the decoded key is tested, so quotes do not hide its name.
        if (!item || is_dropped_frontmatter_key(decode_quoted_scalar(key))) {
          mark_dropped();
        } else {
          FlowValue pair;
          pair.kind = FlowValue::Kind::Pair;
          pair.text = key;
          if (value) pair.value = std::make_unique<FlowValue>(std::move(*value));
          seq.items.push_back(std::move(pair));
        }
      } else if (item) {
        seq.items.push_back(std::move(*item));
      }
      // Forces progress when nothing was consumed, so the loop ends on any input.
      if (pos_ == before) bump();
    }
    return seq;
  }

  // Works like parse_sequence with the brackets swapped, but also keeps a key that has no value.
  std::optional<FlowValue> parse_map(int depth) {
    bump();
    FlowValue map;
    map.kind = FlowValue::Kind::Map;
    for (;;) {
      skip_white_space();
      if (at_end()) break;
      const char c = peek();
      if (c == ',' || c == ']') {
        bump();
        continue;
      }
      if (c == '}') {
        bump();
        break;
      }
      const size_t before = pos_;
      const bool nested_key = c == '[' || c == '{';
      std::optional<FlowValue> key = parse_key_item(depth + 1);
      std::optional<FlowValue> value;
      bool has_value = false;
      if (at_key_colon()) {
        bump();
        value = parse_value(depth + 1);
        has_value = true;
      }
      if (nested_key) {
        // Entries hold their keys as strings, so a collection used as a key is stored as its
        // rendered text.
        if (key) map.entries.emplace_back(render(*key), value ? std::make_unique<FlowValue>(std::move(*value)) : nullptr);
      } else {
        // key is set here without a check, because parse_key_item returns none only for a
        // collection.
        const std::string& raw = key->text;
        // The second test catches a key and value written without a blank, such as "token":1,
        // which was read as one raw text.
        if (is_dropped_frontmatter_key(decode_quoted_scalar(raw)) || flow_text_has_dropped_key(raw)) {
          mark_dropped();
        } else if (!(raw.empty() && !has_value)) {
          map.entries.emplace_back(raw, value ? std::make_unique<FlowValue>(std::move(*value)) : nullptr);
        }
      }
      if (pos_ == before) bump();
    }
    return map;
  }

  // A plain scalar: a leading quoted part stepped over whole, then on to the
  // next ',', ']' or '}' (or, for keys, a key colon); trimmed.
  std::string read_scalar(bool key_mode) {
    const size_t start = pos_;
    // Stepping over the quoted part first keeps its commas and brackets from ending the scalar: in
    // "a, b", c the first scalar is "a, b", quotes included.
    if (!at_end() && (peek() == '"' || peek() == '\'')) {
      const char quote = peek();
      bump();
      while (!at_end()) {
        const char c = peek();
        if (quote == '"' && c == '\\') {
          // Steps over the backslash and the character it escapes, so an escaped quote does not
          // close the text; at the end of the text bump does nothing.
          bump();
          bump();
          continue;
        }
        if (c == quote) {
          bump();
          if (quote == '\'' && !at_end() && peek() == '\'') {
            bump();
            continue;
          }
          break;
        }
        bump();
      }
    }
    while (!at_end()) {
      const char c = peek();
      if (c == ',' || c == ']' || c == '}') break;
      if (key_mode && at_key_colon()) break;
      bump();
    }
    return std::string(base::trim_unicode_space(text_.substr(start, pos_ - start)));
  }

  std::string_view text_;
  size_t pos_ = 0;
  bool dropped_ = false;
};

}  // namespace

// Removes blanks, "-" and "_" and lowers the case before comparing, so different spellings meet:
// "Api_Key-2" becomes "apikey2", contains "apikey" and is dropped.
bool is_dropped_frontmatter_key(std::string_view key) {
  std::string kept;
  for (char c : key) {
    if (c != ' ' && c != '-' && c != '_') kept.push_back(c);
  }
  const std::string normal = base::full_lowercase(kept);
  for (std::string_view part : kDroppedParts) {
    if (normal.find(part) != std::string::npos) return true;
  }
  for (std::string_view exact : kDroppedExact) {
    if (normal == exact) return true;
  }
  return false;
}

bool is_plain_label(std::string_view text) {
  if (text.empty()) return false;
  for (size_t pos = 0; pos < text.size();) {
    char32_t c;
    const size_t len = base::decode_utf8_at(text, pos, c);
    // Ill-formed UTF-8 is refused along with characters outside the label set, such as quotes and
    // brackets.
    if (len == 0 || !is_label_char(c)) return false;
    pos += len;
  }
  return true;
}

// Removes one matching pair of outer quotes and leaves escapes as they are: 'it''s' gives it''s.
// Use decode_quoted_scalar where the real characters matter.
std::string unquote_value(std::string_view text) {
  std::string_view t = base::trim_unicode_space(text);
  if (t.size() > 1 && ((t.front() == '\'' && t.back() == '\'') || (t.front() == '"' && t.back() == '"')))
    t = t.substr(1, t.size() - 2);
  return std::string(t);
}

std::string decode_quoted_scalar(std::string_view text) {
  const std::string_view t = base::trim_unicode_space(text);
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
    std::string out;
    const std::string_view inner = t.substr(1, t.size() - 2);
    for (size_t i = 0; i < inner.size(); ++i) {
      out.push_back(inner[i]);
      // The first quote of a doubled pair has been written; the second is skipped.
      if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
    return out;
  }
  if (!(t.size() >= 2 && t.front() == '"' && t.back() == '"')) return std::string(t);
  const std::string_view inner = t.substr(1, t.size() - 2);
  std::string out;
  for (size_t i = 0; i < inner.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (inner[i] != '\\' || i + 1 >= inner.size()) {
      out.push_back(inner[i]);
      continue;
    }
    const char e = inner[i + 1];
    const char* simple = nullptr;
    switch (e) {
      case 't': case '\t': simple = "\t"; break;
      case ' ': simple = " "; break;
      case '"': simple = "\""; break;
      case '/': simple = "/"; break;
      case '\\': simple = "\\"; break;
      case 'a': simple = "\a"; break;
      case 'b': simple = "\b"; break;
      case 'e': simple = "\x1b"; break;
      case 'f': simple = "\f"; break;
      case 'n': simple = "\n"; break;
      case 'r': simple = "\r"; break;
      case 'v': simple = "\v"; break;
      case 'N': simple = "\xC2\x85"; break;
      case '_': simple = "\xC2\xA0"; break;
      case 'L': simple = "\xE2\x80\xA8"; break;
      case 'P': simple = "\xE2\x80\xA9"; break;
      default: break;
    }
    // Handled apart because simple is a C string, and appending one that starts with NUL would add
    // nothing.
    if (e == '0') {
      out.push_back('\0');
      ++i;
      continue;
    }
    if (simple) {
      out.append(simple);
      ++i;
      continue;
    }
    const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    // The digits start at i + 2 and must all lie inside the quotes. For \x41 with i = 0 the end is
    // 4, equal to the size, so it is accepted and gives A.
    if (digits != 0 && i + 1 + digits < inner.size() + 1 && i + 2 + digits <= inner.size()) {
      uint32_t code = 0;
      bool ok = true;
      for (size_t k = 0; k < digits; ++k) {
        const int h = hex_value(inner[i + 2 + k]);
        if (h < 0) {
          ok = false;
          break;
        }
        code = code * 16 + static_cast<uint32_t>(h);
      }
      // Surrogates and values above 0x10FFFF are not valid characters, so such escapes stay as
      // written.
      if (ok && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
        base::append_utf8(out, static_cast<char32_t>(code));
        // Leaves i on the last digit; the loop's own increment then moves past it.
        i += 1 + digits;
        continue;
      }
    }
    // Unknown or incomplete: the backslash and the letter stay.
    out.push_back('\\');
    out.push_back(e);
    ++i;
  }
  return out;
}

// A blank is only remembered and is written before the next visible character, so none appears at
// either end: "  a  b " gives "a b".
std::string collapse_white_space(std::string_view text) {
  std::string out;
  size_t pos = 0;
  bool pending_blank = false;
  while (pos < text.size()) {
    char32_t c;
    size_t len = base::decode_utf8_at(text, pos, c);
    // The replacement value serves only the white space test; the ill-formed byte itself is copied
    // unchanged.
    if (len == 0) len = 1, c = 0xFFFD;
    if (base::is_unicode_white_space(c)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(text.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

bool flow_text_has_dropped_key(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string key(base::trim_unicode_space(decode_quoted_scalar(text.substr(0, colon))));
  return is_plain_label(key) && is_dropped_frontmatter_key(key);
}

// None means that the caller keeps its original text, either because the value is not a flow value
// or because nothing was dropped. {token: x} gives {}, not none.
std::optional<std::string> sanitize_flow_value(std::string_view value) {
  if (value.empty() || (value.front() != '{' && value.front() != '[')) return std::nullopt;
  FlowCursor cursor(value);
  std::vector<std::string> kept;
  // Text may follow the first collection, so values are read until the end and joined with blanks.
  while (!cursor.at_end()) {
    const size_t before = cursor.pos();
    std::optional<FlowValue> v = cursor.parse_value(0);
    if (v) {
      std::string rendered = render(*v);
      if (!rendered.empty()) kept.push_back(std::move(rendered));
    }
    // A stray "," or closing bracket at the top level gives an empty scalar without moving the
    // cursor, so it is stepped over here.
    if (cursor.pos() == before) cursor.bump();
  }
  if (!cursor.dropped()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back(' ');
    out.append(kept[i]);
  }
  return out;
}

}  // namespace tq::notes
