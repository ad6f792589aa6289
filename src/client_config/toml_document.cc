#include "client_config/toml_document.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "client_config/file_facts.h"

namespace tq::client_config {
namespace {

// The text toml++ is given, and for each of its bytes (and its end) the
// offset in the person's text of what it stands for.
struct AsciiText {
  std::string text;
  std::vector<size_t> origin;
};

class Transliteration {
 public:
  explicit Transliteration(std::string_view text) : in_(text) {}

  std::optional<AsciiText> run() {
    if (in_.starts_with("\xef\xbb\xbf")) at_ = 3;  // the parser skips a byte order mark too
    while (at_ < in_.size()) {
      const char c = in_[at_];
      bool ok = true;
      if (c == '#') {
        comment();
      } else if (c == '"' || c == '\'') {
        ok = in_.substr(at_, 3) == std::string(3, c) ? multi_line_string(c) : one_line_string(c);
      } else if (is_ascii(c)) {
        copy();
      } else {
        ok = false;  // outside strings and comments TOML is ASCII
      }
      if (!ok) return std::nullopt;
    }
    out_.origin.push_back(in_.size());
    return std::move(out_);
  }

 private:
  static bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

  void emit(std::string_view piece, size_t from) {
    out_.text += piece;
    out_.origin.insert(out_.origin.end(), piece.size(), from);
  }
  void copy() {
    emit(in_.substr(at_, 1), at_);
    ++at_;
  }
  size_t run_of(char c) const {
    size_t n = 0;
    while (at_ + n < in_.size() && in_[at_ + n] == c) ++n;
    return n;
  }

  // The non-ASCII character at `at_` as the escape a basic string reads it by
  // (the text is valid UTF-8).
  void escape_character() {
    char32_t c = 0;
    const size_t length = base::decode_utf8_at(in_, at_, c);
    static constexpr char kHex[] = "0123456789ABCDEF";
    const int digits = c > 0xFFFF ? 8 : 4;
    std::string escape = digits == 8 ? "\\U" : "\\u";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) escape += kHex[(c >> shift) & 0xF];
    emit(escape, at_);
    at_ += length;
  }

  void comment() {
    while (at_ < in_.size() && in_[at_] != '\n') {
      if (is_ascii(in_[at_])) {
        copy();
      } else {
        at_ += base::utf8_lead_length(static_cast<unsigned char>(in_[at_]));
      }
    }
  }

  // Whether the closing delimiter of a multi-line string starts at `at_`:
  // three to five quotes, up to two of them the string's own.
  size_t closing_quotes(char quote) const {
    const size_t n = run_of(quote);
    return n >= 3 ? std::min<size_t>(n, 5) : 0;
  }

  // A backslash of a basic string and what it escapes. A non-ASCII character
  // after it (or after blanks that no line end follows) is no escape, and an
  // escape written in its place would read as one: such a text is not TOML.
  bool backslash() {
    copy();
    while (at_ < in_.size() && (in_[at_] == ' ' || in_[at_] == '\t')) copy();
    if (at_ >= in_.size()) return true;
    if (!is_ascii(in_[at_])) return false;
    // The escaped character; a line end the loop copies, so that a one-line
    // string still ends with its line.
    if (in_[at_] != '\n') copy();
    return true;
  }

  bool one_line_string(char quote) {
    const bool basic = quote == '"';
    emit("\"", at_);
    ++at_;
    while (at_ < in_.size() && in_[at_] != '\n') {
      const char c = in_[at_];
      if (c == quote) {
        emit("\"", at_);
        ++at_;
        return true;
      }
      if (!literal_or_basic_character(basic)) return false;
    }
    return true;  // cut short by the line's end: the parser says so
  }

  bool multi_line_string(char quote) {
    const bool basic = quote == '"';
    emit("\"\"\"", at_);
    at_ += 3;
    while (at_ < in_.size()) {
      if (const size_t closing = closing_quotes(quote)) {
        for (size_t i = 3; i < closing; ++i) emit(basic ? "\"" : "'", at_ + i - 3);
        emit("\"\"\"", at_ + closing - 3);
        at_ += closing;
        return true;
      }
      if (!literal_or_basic_character(basic)) return false;
    }
    return true;
  }

  // One character of a string's content: a basic string's stays as it is but
  // for a non-ASCII one; a literal string's reads the same in a basic one.
  bool literal_or_basic_character(bool basic) {
    const char c = in_[at_];
    if (!is_ascii(c)) {
      escape_character();
    } else if (basic && c == '\\') {
      return backslash();
    } else if (!basic && (c == '\\' || c == '"')) {
      emit(c == '\\' ? "\\\\" : "\\\"", at_);
      ++at_;
    } else {
      copy();
    }
    return true;
  }

  std::string_view in_;
  size_t at_ = 0;
  AsciiText out_;
};

std::optional<AsciiText> ascii_text(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return Transliteration(text).run();
}

}  // namespace

std::optional<toml::table> parse_toml_document(std::string_view text) {
  if (is_ascii_blank(text)) return toml::table{};
  const std::optional<AsciiText> ascii = ascii_text(text);
  if (!ascii) return std::nullopt;
  try {
    return toml::parse(ascii->text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

std::optional<size_t> offset_in_text(std::string_view text, toml::source_position position) {
  const std::optional<AsciiText> ascii = ascii_text(text);
  if (!ascii || position.line < 1 || position.column < 1) return std::nullopt;
  // The copy has the text's lines, one byte to a column.
  const std::string_view copy = ascii->text;
  size_t offset = 0;
  for (toml::source_index line = 1; line < position.line; ++line) {
    const size_t end = copy.find('\n', offset);
    if (end == std::string_view::npos) return std::nullopt;
    offset = end + 1;
  }
  const size_t line_end = std::min(copy.find('\n', offset), copy.size());
  offset += position.column - 1;
  if (offset > line_end) return std::nullopt;
  return ascii->origin[offset];
}

}  // namespace tq::client_config
