// Whether a text follows the JSON grammar (RFC 8259) and nothing more: the
// targets of readers that skip unknown values for syntax only check what
// they accept against this. Unlike nlohmann::json::accept it does not ask
// for UTF-8, for paired surrogate escapes or for numbers a double can hold,
// none of which the grammar itself demands.
#pragma once

#include <cstddef>
#include <string_view>

namespace tq::fuzz {

// Checks in one forward pass, building no tree, that a whole text is a single JSON value with
// optional blanks around it. The static entry point sets a cursor over the caller's text; the next
// character picks the rule, and objects and arrays call back into that choice for what they hold.
// Each rule moves the shared position past what it matched. The position is not put back on a
// mismatch, so one false ends the whole check.
class JsonSyntax {
 public:
  static bool accepts(std::string_view text) {
    JsonSyntax s(text);
    s.skip_space();
    if (!s.value()) return false;
    s.skip_space();
    return s.at_ == text.size();
  }

 private:
  explicit JsonSyntax(std::string_view text) : text_(text) {}

  bool more() const { return at_ < text_.size(); }
  // The '\0' given at the end matches no token, so the rules compare without a length check of
  // their own.
  char peek() const { return more() ? text_[at_] : '\0'; }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  static bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  void skip_space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }

  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  bool value() {
    switch (peek()) {
      case '{': return object();
      case '[': return array();
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      // The end of the text lands here too, and number() refuses it for want of a digit.
      default: return number();
    }
  }

  bool object() {
    ++at_;
    skip_space();
    if (peek() == '}') return ++at_, true;
    while (true) {
      skip_space();
      // A comma leads back here, so {"a":1,} fails for lack of a key. string() skips its opening
      // quote unchecked, hence the test before it.
      if (peek() != '"' || !string()) return false;
      skip_space();
      if (peek() != ':') return false;
      ++at_;
      skip_space();
      if (!value()) return false;
      skip_space();
      if (peek() == '}') return ++at_, true;
      if (peek() != ',') return false;
      ++at_;
    }
  }

  bool array() {
    ++at_;
    skip_space();
    if (peek() == ']') return ++at_, true;
    while (true) {
      skip_space();
      if (!value()) return false;
      skip_space();
      if (peek() == ']') return ++at_, true;
      if (peek() != ',') return false;
      ++at_;
    }
  }

  bool string() {
    ++at_;
    while (more()) {
      // Unsigned, or bytes from 0x80 up could turn negative and be refused as control characters.
      const unsigned char c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (!more()) return false;
      const char e = text_[at_++];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i)
          if (!more() || !hex(text_[at_++])) return false;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  bool digits() {
    if (!digit(peek())) return false;
    while (digit(peek())) ++at_;
    return true;
  }

  bool number() {
    if (peek() == '-') ++at_;
    // A leading zero stands alone: for 01 the rule succeeds after the 0, and the caller refuses
    // the 1 left over.
    if (peek() == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace tq::fuzz
