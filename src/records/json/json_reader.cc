/*
 * Pulls JSON values out of an in-memory text, one forward pass with a single byte of lookahead.
 * The shared state is index_, the next unread byte, and peeked_, which says whether that byte has
 * been looked at; the peek, next and discard helpers keep the two in step, and the string readers
 * move index_ directly. Parsing methods expect the caller to have taken the first byte that chose
 * them, such as a quotation mark or a minus sign. Numbers are scanned for grammar first and
 * converted from their source text afterwards. Faults carry a line and column worked out from
 * index_, peeked_ and the position mode.
 */
#include "records/json/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/text.h"

namespace tq::records::json {
namespace {

// Zero, which peek_or_null gives at the end of the text, is no digit, so digit loops stop there
// without a bounds check of their own.
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Bytes that end the plain run of a string: the quotation mark, the
// reverse solidus and the control characters.
bool ends_plain_run(uint8_t c) { return c == '"' || c == '\\' || c < 0x20; }

// Where the plain run that starts at `at` ends: eight bytes at a time while
// none of them ends it (long runs such as base64 embeddings are most of a
// sync batch), then byte by byte.
size_t plain_run_end(std::string_view text, size_t at) {
  // Multiplying kOnes by a byte value copies it into all eight lanes; kHigh picks the top bit of
  // each lane.
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  while (at + sizeof(uint64_t) <= text.size()) {
    uint64_t word;
    // memcpy reads the word from any alignment. Byte order does not matter, because the mask is
    // only tested for being non-zero and never used to find a position.
    std::memcpy(&word, text.data() + at, sizeof word);
    // The exclusive or turns a matching byte into zero, and (x - 1) & ~x sets the top bit of a
    // zero byte. For the range test, ~word drops bytes of 0x80 and up, so UTF-8 text does not stop
    // the run.
    const uint64_t quote = word ^ (kOnes * '"');
    const uint64_t backslash = word ^ (kOnes * '\\');
    // A byte below 0x20, or a byte equal to the quote or the backslash.
    const uint64_t stop =
        ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
    // A borrow can also flag a lane above a real match, so the mask proves that a stop byte is in
    // the word but not where. The byte loop below finds the exact place.
    if ((stop & kHigh) != 0) break;
    at += sizeof word;
  }
  while (at < text.size() && !ends_plain_run(static_cast<uint8_t>(text[at]))) ++at;
  return at;
}

// Returns -1 for a byte that is no hex digit; callers must test for it before shifting the value
// in.
int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether significand * 10 + digit would pass max.
bool would_overflow(uint64_t significand, uint64_t digit, uint64_t max) {
  // Compares before multiplying, so the test itself cannot wrap. With max 2147483647, a
  // significand of 214748364 accepts the digit 7 and refuses 8.
  return significand >= max / 10 && (significand > max / 10 || digit > max % 10);
}

// For a number text whose value from_chars found out of range: true when
// it is too large (rather than too small) for a double. Such a value lies
// beyond 1e308 or below 1e-320, so the sign of its decimal magnitude tells.
bool magnitude_is_large(std::string_view number) {
  // Writes the value as 0.d... times a power of ten and returns whether that power is positive.
  // For 1e400 it is 1 + 400 = 401, too large; for 0.001e-400 it is -2 - 400 = -402, too small.
  if (!number.empty() && number.front() == '-') number.remove_prefix(1);
  size_t e = number.find_first_of("eE");
  std::string_view mantissa = number.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view exp_text = number.substr(e + 1);
    bool negative = false;
    if (!exp_text.empty() && (exp_text.front() == '+' || exp_text.front() == '-')) {
      negative = exp_text.front() == '-';
      exp_text.remove_prefix(1);
    }
    // The cap keeps an exponent of any length from overflowing long long, while staying far beyond
    // what the digit count of a realistic mantissa could offset.
    for (char c : exp_text) {
      exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000'000LL);
    }
    if (negative) exponent = -exponent;
  }
  size_t point = mantissa.find('.');
  std::string_view int_part = mantissa.substr(0, point);
  std::string_view frac_part = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  long long magnitude;
  // Leading zeros carry no magnitude: 00123 would count as three digits. Without a non-zero
  // integer digit, the zeros after the point count downwards instead.
  size_t first = int_part.find_first_not_of('0');
  if (first != std::string_view::npos) {
    magnitude = static_cast<long long>(int_part.size() - first);
  } else {
    size_t first_frac = frac_part.find_first_not_of('0');
    // An all-zero mantissa is zero whatever its exponent, so it is never too large.
    if (first_frac == std::string_view::npos) return false;
    magnitude = -static_cast<long long>(first_frac);
  }
  return magnitude + exponent > 0;
}

}  // namespace

std::string_view syntax_message(SyntaxError error) {
  switch (error) {
    case SyntaxError::kEofWhileParsingList: return "EOF while parsing a list";
    case SyntaxError::kEofWhileParsingObject: return "EOF while parsing an object";
    case SyntaxError::kEofWhileParsingString: return "EOF while parsing a string";
    case SyntaxError::kEofWhileParsingValue: return "EOF while parsing a value";
    case SyntaxError::kExpectedColon: return "expected `:`";
    case SyntaxError::kExpectedListCommaOrEnd: return "expected `,` or `]`";
    case SyntaxError::kExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case SyntaxError::kExpectedSomeIdent: return "expected ident";
    case SyntaxError::kExpectedSomeValue: return "expected value";
    case SyntaxError::kInvalidEscape: return "invalid escape";
    case SyntaxError::kInvalidNumber: return "invalid number";
    case SyntaxError::kNumberOutOfRange: return "number out of range";
    case SyntaxError::kInvalidUnicodeCodePoint: return "invalid unicode code point";
    case SyntaxError::kControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case SyntaxError::kKeyMustBeAString: return "key must be a string";
    case SyntaxError::kLoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case SyntaxError::kTrailingComma: return "trailing comma";
    case SyntaxError::kTrailingCharacters: return "trailing characters";
    case SyntaxError::kUnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case SyntaxError::kRecursionLimitExceeded: return "recursion limit exceeded";
  }
  // Reached only for a value outside the listed enumerators; each listed case returns from the
  // switch.
  return "invalid JSON";
}

Unexpected Number::unexpected() const {
  switch (kind) {
    case Kind::kUnsigned: return Unexpected::unsigned_integer(u);
    case Kind::kSigned: return Unexpected::signed_integer(i);
    case Kind::kFloat: break;
  }
  return Unexpected::floating(f);
}

// Integers beyond 2^53 in magnitude may not be exact as a double: 9007199254740993 has no double
// of its own.
double Number::as_double() const {
  switch (kind) {
    case Kind::kUnsigned: return static_cast<double>(u);
    case Kind::kSigned: return static_cast<double>(i);
    case Kind::kFloat: break;
  }
  return f;
}

JsonReader::JsonReader(std::string_view text, Options options)
    : text_(text), positions_(options.positions) {}

// --- bytes -----------------------------------------------------------------

std::optional<uint8_t> JsonReader::peek() {
  // peeked_ is set only when there is a byte to look at, so a peek at the end of the text does not
  // shift a stream position.
  if (index_ < text_.size()) {
    peeked_ = true;
    return static_cast<uint8_t>(text_[index_]);
  }
  return std::nullopt;
}

// A real NUL byte and the end of the text both give 0 here. Code that must tell them apart calls
// peek() instead, as parse_decimal does to choose its error.
uint8_t JsonReader::peek_or_null() { return peek().value_or(0); }

// Advances without a bounds check, so call it only after a peek has shown that a byte is there.
void JsonReader::discard() {
  peeked_ = false;
  ++index_;
}

std::optional<uint8_t> JsonReader::next() {
  peeked_ = false;
  if (index_ < text_.size()) return static_cast<uint8_t>(text_[index_++]);
  return std::nullopt;
}

// Returns the first byte that is not whitespace without taking it, or nullopt at the end. The
// caller must still discard it.
std::optional<uint8_t> JsonReader::skip_whitespace() {
  while (true) {
    auto c = peek();
    if (c && (*c == ' ' || *c == '\n' || *c == '\t' || *c == '\r')) {
      discard();
      continue;
    }
    return c;
  }
}

// --- faults ----------------------------------------------------------------

size_t JsonReader::pulled() const {
  // In stream mode a byte that was peeked counts as already read, so error positions include it;
  // in text mode only the bytes before index_ count. The minimum keeps the result a valid bound
  // for position_of.
  size_t n = index_ + (peeked_ && positions_ == Positions::kStream ? 1 : 0);
  return std::min(n, text_.size());
}

void JsonReader::position_of(size_t index, size_t* line, size_t* column) const {
  size_t l = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++l;
      line_start = i + 1;
    }
  }
  *line = l;
  *column = index - line_start;
}

JsonReadError JsonReader::error(SyntaxError code) const {
  JsonReadError err{std::string(syntax_message(code))};
  position_of(pulled(), &err.line, &err.column);
  return err;
}

// For a fault in the byte that was peeked but not taken. Text mode adds one to point at that byte;
// in stream mode pulled() already counts it, so adding one again would go too far.
JsonReadError JsonReader::peek_error(SyntaxError code) const {
  if (positions_ == Positions::kStream) return error(code);
  JsonReadError err{std::string(syntax_message(code))};
  position_of(std::min(text_.size(), index_ + 1), &err.line, &err.column);
  return err;
}

// Keeps a position that is already set, so the place nearest to the fault survives when an error
// passes through here again.
JsonReadError JsonReader::fix_position(JsonReadError err) const {
  if (err.has_position()) return err;
  position_of(pulled(), &err.line, &err.column);
  return err;
}

// Builds the "wrong type" error for the value at index_. Scalars are read in full so that the
// message can name their value, and a malformed one gives its own syntax error instead. Arrays and
// objects are named without being entered. Whitespace must be skipped beforehand, since it would
// land in the default case.
JsonReadError JsonReader::peek_invalid_type(std::string_view wanted) {
  JsonReadError err;
  switch (peek_or_null()) {
    case 'n': {
      discard();
      if (auto s = parse_ident("ull"); !s.ok()) return s.error();
      err = invalid_type(Unexpected::null(), wanted);
      break;
    }
    case 't': {
      discard();
      if (auto s = parse_ident("rue"); !s.ok()) return s.error();
      err = invalid_type(Unexpected::boolean(true), wanted);
      break;
    }
    case 'f': {
      discard();
      if (auto s = parse_ident("alse"); !s.ok()) return s.error();
      err = invalid_type(Unexpected::boolean(false), wanted);
      break;
    }
    case '-': {
      // The minus must be taken first: parse_integer(false) starts at the digit and steps back one
      // byte to include the sign. In the digit cases below nothing is discarded, because the first
      // digit belongs to the number.
      discard();
      auto n = parse_integer(false);
      if (!n.ok()) return n.error();
      err = invalid_type(n->unexpected(), wanted);
      break;
    }
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      auto n = parse_integer(true);
      if (!n.ok()) return n.error();
      err = invalid_type(n->unexpected(), wanted);
      break;
    }
    case '"': {
      discard();
      auto s = parse_string();
      if (!s.ok()) return s.error();
      err = invalid_type(Unexpected::string(*s), wanted);
      break;
    }
    case '[': err = invalid_type(Unexpected::sequence(), wanted); break;
    case '{': err = invalid_type(Unexpected::map(), wanted); break;
    default: return peek_error(SyntaxError::kExpectedSomeValue);
  }
  return fix_position(std::move(err));
}

// --- nesting ---------------------------------------------------------------

JsonStatus JsonReader::enter_nested() {
  // Counts down before testing, so a remaining depth of 3 admits two more levels and fails on the
  // third. Nothing is given back here on failure.
  --remaining_depth_;
  if (remaining_depth_ == 0) return tq::make_err(peek_error(SyntaxError::kRecursionLimitExceeded));
  return {};
}

// --- literals and numbers --------------------------------------------------

JsonStatus JsonReader::parse_ident(std::string_view rest) {
  // Matches what follows the first letter, which the caller has taken. "nul" at the end of the
  // text is an EOF error and "nulx" an identifier error. What comes after the word is not
  // examined, so the x of "nullx" is left for the next read.
  for (char expected : rest) {
    auto c = next();
    if (!c) return tq::make_err(error(SyntaxError::kEofWhileParsingValue));
    if (*c != static_cast<uint8_t>(expected)) return tq::make_err(error(SyntaxError::kExpectedSomeIdent));
  }
  return {};
}

JsonResult<Number> JsonReader::parse_integer(bool positive) {
  // start marks the first byte of the number's text, sign included, because f64_from_text later
  // converts the whole slice from there.
  size_t start = positive ? index_ : index_ - 1;
  auto c = next();
  if (!c) return tq::make_err(error(SyntaxError::kEofWhileParsingValue));
  // A zero may be followed by a fraction, an exponent or the end of the number, but not by another
  // digit: 0.5 passes and 05 fails.
  if (*c == '0') {
    // Only one leading zero.
    if (is_digit(peek_or_null())) return tq::make_err(peek_error(SyntaxError::kInvalidNumber));
    return parse_number(positive, 0, start);
  }
  if (*c >= '1' && *c <= '9') {
    uint64_t significand = *c - '0';
    while (true) {
      uint8_t p = peek_or_null();
      if (!is_digit(p)) return parse_number(positive, significand, start);
      uint64_t digit = p - '0';
      // The digit that does not fit is still unread, and parse_long_integer continues from it.
      // 18446744073709551615 stays an integer, while 18446744073709551616 becomes a double.
      if (would_overflow(significand, digit, std::numeric_limits<uint64_t>::max())) {
        auto f = parse_long_integer(positive, significand, start);
        if (!f.ok()) return tq::make_err(std::move(f).error());
        return Number::from_float(*f);
      }
      discard();
      significand = significand * 10 + digit;
    }
  }
  return tq::make_err(error(SyntaxError::kInvalidNumber));
}

JsonResult<Number> JsonReader::parse_number(bool positive, uint64_t significand, size_t start) {
  // Called with all integer digits taken. A fraction or exponent makes the result a double even
  // when its value is whole, so 1.0 and 1e2 are both floating point.
  uint8_t p = peek_or_null();
  if (p == '.' || p == 'e' || p == 'E') {
    auto f = p == '.' ? parse_decimal(positive, significand, start, false)
                      : parse_exponent(positive, significand, start);
    if (!f.ok()) return tq::make_err(std::move(f).error());
    return Number::from_float(*f);
  }
  if (positive) return Number::from_unsigned(significand);
  // -0 and magnitudes past the signed range are read as floating point.
  if (significand == 0 || significand > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
    return Number::from_float(-static_cast<double>(significand));
  }
  // Negating in unsigned arithmetic covers the lowest int64_t too: 2^63 becomes -2^63, where
  // negating a signed 2^63 is impossible because that value does not exist.
  return Number::from_signed(static_cast<int64_t>(0 - significand));
}

// Checks the fraction's grammar; the value itself comes from the text. The significand is carried
// along because parse_exponent needs to know whether it is zero. With long_integer set it has
// already reached its limit, so further digits are passed over without being added.
JsonResult<double> JsonReader::parse_decimal(bool positive, uint64_t significand, size_t start,
                                             bool long_integer) {
  discard();  // '.'
  bool any_digit = false;
  while (is_digit(peek_or_null())) {
    uint64_t digit = peek_or_null() - '0';
    // The digit is not yet taken at this point, so parse_decimal_overflow skips it along with the
    // rest. The significand stays as it was, and is non-zero.
    if (!long_integer && would_overflow(significand, digit, std::numeric_limits<uint64_t>::max())) {
      return parse_decimal_overflow(positive, significand, start);
    }
    discard();
    any_digit = true;
    if (!long_integer) significand = significand * 10 + digit;
  }
  // A point needs at least one digit after it. "1." at the end of the text is an EOF error, while
  // "1.x" is an invalid number.
  if (!any_digit) {
    if (peek()) return tq::make_err(peek_error(SyntaxError::kInvalidNumber));
    return tq::make_err(peek_error(SyntaxError::kEofWhileParsingValue));
  }
  uint8_t p = peek_or_null();
  if (p == 'e' || p == 'E') return parse_exponent(positive, significand, start);
  return f64_from_text(start);
}

// Passes over the remaining fraction digits without adding them up. No precision is lost, as
// f64_from_text reads them all again.
JsonResult<double> JsonReader::parse_decimal_overflow(bool positive, uint64_t significand, size_t start) {
  while (is_digit(peek_or_null())) discard();
  uint8_t p = peek_or_null();
  if (p == 'e' || p == 'E') return parse_exponent(positive, significand, start);
  return f64_from_text(start);
}

JsonResult<double> JsonReader::parse_exponent(bool positive, uint64_t significand, size_t start) {
  discard();  // 'e' or 'E'
  bool positive_exp = true;
  uint8_t sign = peek_or_null();
  if (sign == '+') {
    discard();
  } else if (sign == '-') {
    discard();
    positive_exp = false;
  }
  // At least one digit must follow the sign, so 1e and 1e+ fail. The byte is taken before it is
  // tested, which places the error just after it.
  auto c = next();
  if (!c) return tq::make_err(error(SyntaxError::kEofWhileParsingValue));
  if (!is_digit(*c)) return tq::make_err(error(SyntaxError::kInvalidNumber));
  // exp serves only to notice an exponent past 32 bits; smaller ones are judged by f64_from_text,
  // so 1e400 passes this loop and fails there.
  int32_t exp = *c - '0';
  while (is_digit(peek_or_null())) {
    int32_t digit = peek_or_null() - '0';
    discard();
    if (would_overflow(static_cast<uint64_t>(exp), static_cast<uint64_t>(digit),
                       static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))) {
      // An exponent past 32 bits: zero for a zero significand or a negative
      // exponent, otherwise too large for a double.
      if (significand != 0 && positive_exp) return tq::make_err(error(SyntaxError::kNumberOutOfRange));
      while (is_digit(peek_or_null())) discard();
      // The leftover exponent digits have been consumed so that the next read starts after the
      // number. The sign of the zero is kept: -0e99999999999 gives -0.0.
      return positive ? 0.0 : -0.0;
    }
    exp = exp * 10 + digit;
  }
  return f64_from_text(start);
}

// Takes over when the integer part no longer fits in 64 bits. The significand keeps only the
// leading digits, enough to show parse_exponent that the number is not zero.
JsonResult<double> JsonReader::parse_long_integer(bool positive, uint64_t significand, size_t start) {
  while (true) {
    uint8_t p = peek_or_null();
    if (is_digit(p)) {
      discard();
      continue;
    }
    if (p == '.') return parse_decimal(positive, significand, start, true);
    if (p == 'e' || p == 'E') return parse_exponent(positive, significand, start);
    return f64_from_text(start);
  }
}

// Converts the text from start up to index_, so index_ must stand just past the last byte of the
// number. Reading the source digits, rather than scaling the significand, rounds to the nearest
// double even for long inputs.
JsonResult<double> JsonReader::f64_from_text(size_t start) {
  std::string_view number = text_.substr(start, index_ - start);
  double value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  (void)ptr;
  bool negative = !number.empty() && number.front() == '-';
  // from_chars reports the same code for too large and too small and leaves value untouched, so
  // the text decides: 1e400 is an error, while -1e-400 becomes -0.0.
  if (ec == std::errc::result_out_of_range) {
    if (magnitude_is_large(number)) return tq::make_err(error(SyntaxError::kNumberOutOfRange));
    return negative ? -0.0 : 0.0;
  }
  if (ec != std::errc() || std::isinf(value)) return tq::make_err(error(SyntaxError::kNumberOutOfRange));
  return value;
}

// --- strings ---------------------------------------------------------------

JsonResult<uint16_t> JsonReader::decode_hex_escape() {
  // Text mode asks for all four bytes up front, so with fewer left it reports EOF at the end of
  // the text even if one of them is no hex digit. Stream mode goes byte by byte and reports the
  // first bad byte it meets.
  if (positions_ == Positions::kText && index_ + 4 > text_.size()) {
    index_ = text_.size();
    return tq::make_err(error(SyntaxError::kEofWhileParsingString));
  }
  uint16_t n = 0;
  for (int i = 0; i < 4; ++i) {
    auto c = next();
    if (!c) return tq::make_err(error(SyntaxError::kEofWhileParsingString));
    int v = hex_value(*c);
    if (v < 0) return tq::make_err(error(SyntaxError::kInvalidEscape));
    // Each digit shifts the earlier ones up by four bits, so 00e9 ends as 0xE9; four digits
    // exactly fill the 16 bits.
    n = static_cast<uint16_t>((n << 4) + v);
  }
  return n;
}

// Decodes one escape whose backslash is already taken and appends its UTF-8 bytes to scratch. On
// an error nothing has been appended.
JsonStatus JsonReader::parse_escape(std::string& scratch) {
  auto c = next();
  if (!c) return tq::make_err(error(SyntaxError::kEofWhileParsingString));
  switch (*c) {
    case '"': scratch.push_back('"'); return {};
    case '\\': scratch.push_back('\\'); return {};
    case '/': scratch.push_back('/'); return {};
    case 'b': scratch.push_back('\b'); return {};
    case 'f': scratch.push_back('\f'); return {};
    case 'n': scratch.push_back('\n'); return {};
    case 'r': scratch.push_back('\r'); return {};
    case 't': scratch.push_back('\t'); return {};
    case 'u': break;
    default: return tq::make_err(error(SyntaxError::kInvalidEscape));
  }
  auto n1 = decode_hex_escape();
  if (!n1.ok()) return tq::make_err(std::move(n1).error());
  // A trailing surrogate cannot come first. Values outside the surrogate range are complete code
  // points and are appended straight away.
  if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) return tq::make_err(error(SyntaxError::kLoneLeadingSurrogateInHexEscape));
  if (*n1 < 0xD800 || *n1 > 0xDBFF) {
    base::append_utf8(scratch, static_cast<char32_t>(*n1));
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (uint8_t expected : {uint8_t('\\'), uint8_t('u')}) {
    auto p = peek();
    if (!p) return tq::make_err(error(SyntaxError::kEofWhileParsingString));
    discard();
    if (*p != expected) return tq::make_err(error(SyntaxError::kUnexpectedEndOfHexEscape));
  }
  auto n2 = decode_hex_escape();
  if (!n2.ok()) return tq::make_err(std::move(n2).error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return tq::make_err(error(SyntaxError::kLoneLeadingSurrogateInHexEscape));
  // Each half supplies ten bits. For D83D DE00, 0x3D << 10 is 0xF400, joined with 0x200 gives
  // 0xF600, and adding 0x10000 gives 0x1F600.
  uint32_t cp = ((static_cast<uint32_t>(*n1) - 0xD800) << 10 | (static_cast<uint32_t>(*n2) - 0xDC00)) + 0x10000;
  base::append_utf8(scratch, static_cast<char32_t>(cp));
  return {};
}

// Hands the string to sink in pieces, starting after the opening quotation mark. Pieces may be
// empty and are views: runs point into the text, escapes into a buffer that is wiped right after
// the call, so a sink must copy what it keeps. Pieces may already have been delivered when an
// error is found, so the caller must drop them on failure.
JsonStatus JsonReader::parse_string_to(const StringSink& sink) {
  peeked_ = false;
  // An escape's bytes (at most four) stay in the object's own buffer, which
  // is cleared before it goes, so a string the caller keeps in its own
  // memory leaves no copy here.
  std::string escaped;
  auto wipe_escaped = [&escaped] {
    // Writing through a volatile pointer keeps the compiler from removing the stores as dead just
    // before the buffer is destroyed.
    volatile char* bytes = escaped.data();
    for (size_t i = 0; i < escaped.capacity(); ++i) bytes[i] = 0;
  };
  // Bad UTF-8 is remembered and reported only at the closing quotation mark, so an unfinished
  // string, a bad escape or a control character later in the string takes precedence.
  bool valid = true;
  size_t start = index_;
  while (true) {
    index_ = plain_run_end(text_, index_);
    if (index_ == text_.size()) return tq::make_err(error(SyntaxError::kEofWhileParsingString));
    uint8_t c = static_cast<uint8_t>(text_[index_]);
    // A run ends only at an ASCII byte, so no UTF-8 sequence spans two.
    const std::string_view run = text_.substr(start, index_ - start);
    valid = valid && base::is_valid_utf8(run);
    if (c == '"') {
      sink(run);
      ++index_;
      if (!valid) return tq::make_err(error(SyntaxError::kInvalidUnicodeCodePoint));
      return {};
    }
    if (c == '\\') {
      sink(run);
      ++index_;
      escaped.clear();
      auto s = parse_escape(escaped);
      if (s.ok()) sink(escaped);
      // Wiping comes before the status test so that the failing path clears the buffer as well.
      wipe_escaped();
      if (!s.ok()) return tq::make_err(std::move(s).error());
      start = index_;
      continue;
    }
    // Steps over the control character so that the reported position includes it in both position
    // modes.
    ++index_;
    return tq::make_err(error(SyntaxError::kControlCharacterWhileParsingString));
  }
}

JsonResult<std::string> JsonReader::parse_string() {
  // Gathers the pieces in a local string, so a failure part way returns just the error and no
  // partial text.
  std::string text;
  if (auto s = parse_string_to([&text](std::string_view piece) { text.append(piece); }); !s.ok())
    return tq::make_err(std::move(s).error());
  return text;
}

// Checks the form of an escape without decoding it. Surrogates need not come in pairs here, unlike
// in parse_escape.
JsonStatus JsonReader::ignore_escape() {
  auto c = next();
  if (!c) return tq::make_err(error(SyntaxError::kEofWhileParsingString));
  switch (*c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return {};
    case 'u': {
      auto n = decode_hex_escape();
      if (!n.ok()) return tq::make_err(std::move(n).error());
      return {};
    }
    default:
      return tq::make_err(error(SyntaxError::kInvalidEscape));
  }
}

// Finds the closing quotation mark without building the text or checking its UTF-8, so a skipped
// string is held to fewer rules than one read by parse_string.
JsonStatus JsonReader::ignore_string() {
  // index_ is about to move without next() or discard(); a peeked_ left set would add one byte to
  // stream positions.
  peeked_ = false;
  while (true) {
    index_ = plain_run_end(text_, index_);
    if (index_ == text_.size()) return tq::make_err(error(SyntaxError::kEofWhileParsingString));
    uint8_t c = static_cast<uint8_t>(text_[index_]);
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c == '\\') {
      ++index_;
      if (auto s = ignore_escape(); !s.ok()) return s;
      continue;
    }
    // A stream reader has taken the control character when it sees it.
    if (positions_ == Positions::kStream) ++index_;
    return tq::make_err(error(SyntaxError::kControlCharacterWhileParsingString));
  }
}

// --- skipping --------------------------------------------------------------

JsonStatus JsonReader::ignore_integer() {
  // The minus, if there was one, is already taken. Only the grammar is checked, not the range, so
  // 1e999 can be skipped although reading it fails. The end of the text reads as 0 and counts as
  // an invalid number.
  auto c = next().value_or(0);
  if (c == '0') {
    if (is_digit(peek_or_null())) return tq::make_err(peek_error(SyntaxError::kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_or_null())) discard();
  } else {
    return tq::make_err(error(SyntaxError::kInvalidNumber));
  }
  uint8_t p = peek_or_null();
  if (p == '.') return ignore_decimal();
  if (p == 'e' || p == 'E') return ignore_exponent();
  return {};
}

JsonStatus JsonReader::ignore_decimal() {
  discard();
  bool any_digit = false;
  while (is_digit(peek_or_null())) {
    discard();
    any_digit = true;
  }
  // A missing digit is an invalid number here even at the end of the text, where parse_decimal
  // reports EOF.
  if (!any_digit) return tq::make_err(peek_error(SyntaxError::kInvalidNumber));
  uint8_t p = peek_or_null();
  if (p == 'e' || p == 'E') return ignore_exponent();
  return {};
}

JsonStatus JsonReader::ignore_exponent() {
  discard();
  uint8_t p = peek_or_null();
  if (p == '+' || p == '-') discard();
  if (!is_digit(next().value_or(0))) return tq::make_err(error(SyntaxError::kInvalidNumber));
  while (is_digit(peek_or_null())) discard();
  return {};
}

// Skips one whole value with a loop instead of recursion. Each round takes a scalar or an opening
// bracket, then closes finished containers and moves to the next element. For [1,{"a":2}] the
// second round takes 1 and its comma, the third pushes '[' and enters the object, and after 2 the
// '}' pops '[' back, whose ']' ends the skip.
JsonStatus JsonReader::ignore_value() {
  // Open arrays and objects of the skipped value, innermost last; kept
  // apart from the nesting count, so a skipped value may nest to any depth.
  std::string frames;
  // The container whose element is being read now. It moves to frames only when another one opens
  // inside it, so a flat array or object never touches the string.
  std::optional<uint8_t> enclosing;
  while (true) {
    auto peeked = skip_whitespace();
    if (!peeked) return tq::make_err(peek_error(SyntaxError::kEofWhileParsingValue));
    std::optional<uint8_t> frame;
    switch (*peeked) {
      case 'n':
        discard();
        if (auto s = parse_ident("ull"); !s.ok()) return s;
        break;
      case 't':
        discard();
        if (auto s = parse_ident("rue"); !s.ok()) return s;
        break;
      case 'f':
        discard();
        if (auto s = parse_ident("alse"); !s.ok()) return s;
        break;
      case '-':
        discard();
        if (auto s = ignore_integer(); !s.ok()) return s;
        break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (auto s = ignore_integer(); !s.ok()) return s;
        break;
      case '"':
        discard();
        if (auto s = ignore_string(); !s.ok()) return s;
        break;
      case '[':
      case '{':
        if (enclosing) frames.push_back(static_cast<char>(*enclosing));
        enclosing.reset();
        discard();
        frame = *peeked;
        break;
      default:
        return tq::make_err(peek_error(SyntaxError::kExpectedSomeValue));
    }

    bool accept_comma;
    uint8_t current;
    if (frame) {
      // Just after an opening bracket a comma is not allowed but an immediate close is, which lets
      // [] and {} through while [, fails on the next round.
      accept_comma = false;
      current = *frame;
    } else if (enclosing) {
      accept_comma = true;
      current = *enclosing;
      enclosing.reset();
    } else if (!frames.empty()) {
      accept_comma = true;
      current = static_cast<uint8_t>(frames.back());
      frames.pop_back();
    } else {
      return {};
    }

    while (true) {
      auto c = skip_whitespace();
      if (!c) {
        return tq::make_err(peek_error(current == '[' ? SyntaxError::kEofWhileParsingList
                                                      : SyntaxError::kEofWhileParsingObject));
      }
      // After a comma another element must follow. In [1,] the next round meets ']' and expects a
      // value; in {"a":1,} the key test below fails.
      if (*c == ',' && accept_comma) {
        discard();
        break;
      }
      bool closes = (*c == ']' && current == '[') || (*c == '}' && current == '{');
      if (!closes) {
        if (accept_comma) {
          return tq::make_err(peek_error(current == '[' ? SyntaxError::kExpectedListCommaOrEnd
                                                        : SyntaxError::kExpectedObjectCommaOrEnd));
        }
        break;
      }
      discard();
      // With no outer container left, the bracket just taken closed the skipped value itself.
      // Otherwise the loop stays to look for a comma or a close in the outer one.
      if (frames.empty()) return {};
      current = static_cast<uint8_t>(frames.back());
      frames.pop_back();
      accept_comma = true;
    }

    // An object element starts with its key and colon, skipped here so that the next round finds
    // the value, just as it does in an array.
    if (current == '{') {
      auto c = skip_whitespace();
      if (!c) return tq::make_err(peek_error(SyntaxError::kEofWhileParsingObject));
      if (*c != '"') return tq::make_err(peek_error(SyntaxError::kKeyMustBeAString));
      discard();
      if (auto s = ignore_string(); !s.ok()) return s;
      auto colon = skip_whitespace();
      if (!colon) return tq::make_err(peek_error(SyntaxError::kEofWhileParsingObject));
      if (*colon != ':') return tq::make_err(peek_error(SyntaxError::kExpectedColon));
      discard();
    }
    enclosing = current;
  }
}

// --- punctuation -----------------------------------------------------------

JsonStatus JsonReader::parse_object_colon() {
  // Runs between a key and its value; whitespace before the colon is accepted, and whitespace
  // after it is left for the next read.
  auto c = skip_whitespace();
  if (!c) return tq::make_err(peek_error(SyntaxError::kEofWhileParsingObject));
  if (*c != ':') return tq::make_err(peek_error(SyntaxError::kExpectedColon));
  discard();
  return {};
}

// Called when the caller wants no more elements. A comma followed by ']' is a trailing comma, but
// a comma followed by anything else means the array holds more than was wanted, reported as
// trailing characters.
JsonStatus JsonReader::end_seq() {
  auto c = skip_whitespace();
  if (!c) return tq::make_err(peek_error(SyntaxError::kEofWhileParsingList));
  if (*c == ']') {
    discard();
    return {};
  }
  if (*c == ',') {
    discard();
    auto after = skip_whitespace();
    if (after && *after == ']') return tq::make_err(peek_error(SyntaxError::kTrailingComma));
    return tq::make_err(peek_error(SyntaxError::kTrailingCharacters));
  }
  return tq::make_err(peek_error(SyntaxError::kTrailingCharacters));
}

JsonStatus JsonReader::end_map() {
  auto c = skip_whitespace();
  if (!c) return tq::make_err(peek_error(SyntaxError::kEofWhileParsingObject));
  if (*c == '}') {
    discard();
    return {};
  }
  // Unlike end_seq, this does not look past the comma: it is neither taken nor followed, and the
  // error points at it.
  if (*c == ',') return tq::make_err(peek_error(SyntaxError::kTrailingComma));
  return tq::make_err(peek_error(SyntaxError::kTrailingCharacters));
}

JsonStatus JsonReader::end() {
  // Only whitespace may remain after the last value; a second value, as in "1 2", is an error.
  if (skip_whitespace()) return tq::make_err(peek_error(SyntaxError::kTrailingCharacters));
  return {};
}

}  // namespace tq::records::json
