// The byte-level JSON reader under every record reader of the system: a
// one-pass pull reader over a complete text held in memory. It knows JSON's
// grammar (strict: no comments, no trailing commas, exact literals), reads
// numbers and strings, skips values it is told to skip, counts nesting, and
// places each fault at the line and column the reading rules give.
//
// Most code does not use this class directly: records are read through
// records/json/json_read.h, which drives it. Owns only its position in the
// text it was given; never copies the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "records/json/json_error.h"

namespace tq::records::json {

enum class SyntaxError {
  kEofWhileParsingList,
  kEofWhileParsingObject,
  kEofWhileParsingString,
  kEofWhileParsingValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedSomeIdent,
  kExpectedSomeValue,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kInvalidUnicodeCodePoint,
  kControlCharacterWhileParsingString,
  kKeyMustBeAString,
  kLoneLeadingSurrogateInHexEscape,
  kTrailingComma,
  kTrailingCharacters,
  kUnexpectedEndOfHexEscape,
  kRecursionLimitExceeded,
};

// The fixed message of a syntax fault ("EOF while parsing a value", ...).
std::string_view syntax_message(SyntaxError error);

// A JSON number as read: a non-negative integer that fits 64 bits, a
// negative integer that fits 64 bits signed, or anything else (fraction,
// exponent, -0, or an integer past the 64-bit ranges) as a double.
struct Number {
  enum class Kind { kUnsigned, kSigned, kFloat };
  Kind kind = Kind::kUnsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;

  static Number from_unsigned(uint64_t v) { return Number{Kind::kUnsigned, v, 0, 0}; }
  static Number from_signed(int64_t v) { return Number{Kind::kSigned, 0, v, 0}; }
  static Number from_float(double v) { return Number{Kind::kFloat, 0, 0, v}; }
  Unexpected unexpected() const;
  double as_double() const;
};

class JsonReader {
 public:
  // How fault positions are counted. kText: a whole text held in memory
  // (the usual case). kStream: as a reader that pulls bytes one at a time
  // from a stream counts them, where a byte looked at but not yet taken
  // already counts; used for bodies that the system reads as a stream.
  enum class Positions { kText, kStream };
  struct Options {
    Positions positions = Positions::kText;
  };

  // Arrays and objects open at one time; the 128th gives
  // "recursion limit exceeded", so read values nest at most 127 deep.
  static constexpr int kDepthLimit = 128;

  explicit JsonReader(std::string_view text) : JsonReader(text, Options{}) {}
  JsonReader(std::string_view text, Options options);

  // --- bytes -------------------------------------------------------------
  std::optional<uint8_t> peek();
  uint8_t peek_or_null();
  // Takes the byte that peek() returned.
  void discard();
  std::optional<uint8_t> next();
  // Skips space, tab, line feed and carriage return, and gives the byte
  // after them without taking it (none at the end of the text).
  std::optional<uint8_t> skip_whitespace();
  size_t offset() const { return index_; }
  std::string_view text() const { return text_; }

  // --- faults ------------------------------------------------------------
  // A fault about the byte last taken.
  JsonReadError error(SyntaxError code) const;
  // A fault about the byte last looked at.
  JsonReadError peek_error(SyntaxError code) const;
  // Gives a fault that has no position the reader's current position;
  // a fault that has one is returned unchanged.
  JsonReadError fix_position(JsonReadError err) const;
  // The "invalid type: <found>, expected <wanted>" fault for the value that
  // starts at the next byte. The value is read as far as needed to describe
  // it (a string or number whole, an array or object only by its bracket),
  // so a syntax fault inside it is reported instead.
  JsonReadError peek_invalid_type(std::string_view wanted);

  // --- nesting -----------------------------------------------------------
  // Call with '[' or '{' looked at but not yet taken.
  JsonStatus enter_nested();
  void leave_nested() { ++remaining_depth_; }

  // --- tokens ------------------------------------------------------------
  // The rest of a literal whose first letter was taken ("ull" of null).
  JsonStatus parse_ident(std::string_view rest);
  // A number whose first digit is next; positive false when its minus sign
  // was just taken.
  JsonResult<Number> parse_integer(bool positive);
  // A string whose opening quotation mark was taken: escapes resolved,
  // the bytes checked to be UTF-8.
  JsonResult<std::string> parse_string();
  // The same string handed to `sink` in pieces (runs of the text as it
  // stands, each escape's bytes) and never gathered in a buffer of the
  // reader's, for a value that must live only in the caller's memory (a
  // secret kept in wiped buffers). On a fault the pieces handed so far are
  // the caller's to drop.
  using StringSink = std::function<void(std::string_view)>;
  JsonStatus parse_string_to(const StringSink& sink);
  // The same string checked for syntax only, not kept.
  JsonStatus ignore_string();
  // A whole value checked for syntax only; its arrays and objects do not
  // count toward the nesting limit.
  JsonStatus ignore_value();

  // --- punctuation -------------------------------------------------------
  JsonStatus parse_object_colon();
  // After the elements of an array that the caller wanted: the closing
  // bracket, else "trailing comma", "trailing characters" or EOF.
  JsonStatus end_seq();
  // After the members of an object: the closing brace, else the fault.
  JsonStatus end_map();
  // After the whole value: nothing but whitespace may follow.
  JsonStatus end();

 private:
  size_t pulled() const;
  void position_of(size_t index, size_t* line, size_t* column) const;

  JsonResult<Number> parse_number(bool positive, uint64_t significand, size_t start);
  JsonResult<double> parse_decimal(bool positive, uint64_t significand, size_t start, bool long_integer);
  JsonResult<double> parse_decimal_overflow(bool positive, uint64_t significand, size_t start);
  JsonResult<double> parse_exponent(bool positive, uint64_t significand, size_t start);
  JsonResult<double> parse_long_integer(bool positive, uint64_t significand, size_t start);
  JsonResult<double> f64_from_text(size_t start);
  JsonStatus parse_escape(std::string& scratch);
  JsonResult<uint16_t> decode_hex_escape();
  JsonStatus ignore_escape();
  JsonStatus ignore_integer();
  JsonStatus ignore_decimal();
  JsonStatus ignore_exponent();

  std::string_view text_;
  size_t index_ = 0;
  bool peeked_ = false;  // a byte was looked at and not taken (kStream counting)
  Positions positions_ = Positions::kText;
  int remaining_depth_ = kDepthLimit;
};

}  // namespace tq::records::json
