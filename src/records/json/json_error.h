// The one error value of every JSON record reader, and the builders of its
// message texts. Readers stop at the first fault; the message names what was
// found and what was wanted in fixed words that callers and users see, so the
// texts here are part of the system's behaviour and must not be reworded.
// Owns nothing; pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tq::records::json {

// A fault met while reading JSON: the message, and the line (from 1) and the
// column (bytes into that line) where reading stopped. An error raised while
// matching already-buffered values has no position (line 0).
struct JsonReadError {
  std::string message;
  size_t line = 0;
  size_t column = 0;

  bool has_position() const { return line != 0; }
  // "<message> at line <L> column <C>", or the message alone without a position.
  std::string to_string() const;
};

template <typename T>
using JsonResult = tq::Result<T, JsonReadError>;
using JsonStatus = tq::Status<JsonReadError>;

// What a reader found where it wanted something else, as the "invalid type"
// and "invalid value" texts describe it.
class Unexpected {
 public:
  static Unexpected boolean(bool value);
  static Unexpected unsigned_integer(uint64_t value);
  static Unexpected signed_integer(int64_t value);
  static Unexpected floating(double value);
  static Unexpected string(std::string_view value);
  static Unexpected null();
  static Unexpected sequence();
  static Unexpected map();
  static Unexpected unit_variant();

  bool is_null() const { return null_; }
  // "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
  // "null", "sequence", "map", "unit variant".
  const std::string& text() const { return text_; }

 private:
  Unexpected(std::string text, bool null) : text_(std::move(text)), null_(null) {}
  std::string text_;
  bool null_ = false;
};

// Message builders. The results carry no position; the reader that raised
// them adds one where the reading rules call for it.
JsonReadError invalid_type(const Unexpected& found, std::string_view wanted);
JsonReadError invalid_value(const Unexpected& found, std::string_view wanted);
JsonReadError invalid_length(size_t length, std::string_view wanted);
JsonReadError missing_field(std::string_view key);
// Names the key as key_for_message shows it.
JsonReadError duplicate_field(std::string_view key);
// "unknown variant `<name>`, expected <list>" with the list worded by how
// many variants there are ("`A`", "`A` or `B`", "one of `A`, `B`, `C`").
JsonReadError unknown_variant(std::string_view name, std::initializer_list<std::string_view> variants);
JsonReadError unknown_variant(std::string_view name, const std::string_view* variants, size_t count);

// A key from outside as a message names it: as it stands up to
// kKeyShownCharacters characters, a longer one cut there with "…" after it,
// so that a message about a key stays short whatever the key's size (a line
// may hold a key of megabytes). Cut on a character boundary of UTF-8 text.
inline constexpr size_t kKeyShownCharacters = 64;
std::string key_for_message(std::string_view key);

// "<n> elements in sequence" ("1 element in sequence"): what an array of
// buffered values wanted when it held more than its record takes.
std::string elements_in_sequence(size_t count);

// A double as the "floating point" text shows it: the shortest digits that
// read back to the same value, written out without an exponent, with ".0"
// added when no decimal point would otherwise appear ("1.0", "-0.0",
// "18446744073709552000.0", "0.001").
std::string float_text(double value);

// A text quoted the way the "invalid type" message quotes a found string:
// in double quotes, with quotation marks, backslashes and control
// characters escaped.
std::string quoted_for_message(std::string_view text);

}  // namespace tq::records::json
