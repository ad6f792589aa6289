/*
 * Reads and prints 128-bit integers and appends the members of compact JSON objects. The integer
 * code works around the one value whose negation doesn't fit the type, in both directions. Each
 * typed member writer calls key() first, which places the comma, and then appends its value to the
 * caller's buffer.
 */
#include "state/json_values.h"

#include <algorithm>
#include <charconv>

#include "records/json/json_writer.h"

namespace tq::state {

json::JsonResult<__int128> I128Read::read(json::TextDeserializer& de) {
  json::JsonReader& reader = de.reader();
  auto peeked = reader.skip_whitespace();
  if (!peeked) return tq::make_err(reader.peek_error(json::SyntaxError::kEofWhileParsingValue));
  bool negative = false;
  if (*peeked == '-') {
    reader.discard();
    negative = true;
  }
  auto first = reader.next();
  if (!first || *first < '0' || *first > '9') return tq::make_err(reader.error(json::SyntaxError::kInvalidNumber));
  // Accumulated as a negative number so that the most negative value fits.
  constexpr __int128 kMin = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  __int128 value = -static_cast<__int128>(*first - '0');
  bool overflow = false;
  // A leading zero must be the whole integer part: "0" and "-0" both give 0, and "01" fails.
  if (*first == '0') {
    uint8_t after = reader.peek_or_null();
    if (after >= '0' && after <= '9') return tq::make_err(reader.peek_error(json::SyntaxError::kInvalidNumber));
  } else {
    while (true) {
      uint8_t c = reader.peek_or_null();
      if (c < '0' || c > '9') break;
      reader.discard();
      int digit = c - '0';
      // After an overflow the remaining digits are still consumed, so the error is raised once the
      // whole run has been read.
      if (!overflow) {
        // Tests value * 10 - digit against the minimum without computing it; division rounds
        // toward zero. With a minimum of -128, value -12 and digit 8 the bound is -12 and -128
        // fits; with digit 9 the bound is -11, so it overflows.
        if (value < (kMin + digit) / 10) {
          overflow = true;
        } else {
          value = value * 10 - digit;
        }
      }
    }
  }
  // The minimum has no positive counterpart, so without a minus sign it is out of range and must
  // not reach the negation below.
  if (!overflow && !negative && value == kMin) overflow = true;
  if (overflow) return tq::make_err(reader.error(json::SyntaxError::kNumberOutOfRange));
  return negative ? value : -value;
}

json::JsonResult<__int128> I128Read::read(json::ContentDeserializer& de) {
  const json::Content& content = de.content();
  switch (content.kind) {
    case json::Content::Kind::kUnsigned: return static_cast<__int128>(content.u);
    case json::Content::Kind::kSigned: return static_cast<__int128>(content.i);
    default: return tq::make_err(json::invalid_type(content.unexpected(), "i128"));
  }
}

std::string i128_to_string(__int128 value) {
  if (value == 0) return "0";
  bool negative = value < 0;
  // Adding 1 before negating keeps the minimum in range; in 8 bits, -128 becomes 127, then 128 as
  // unsigned.
  unsigned __int128 magnitude =
      negative ? static_cast<unsigned __int128>(-(value + 1)) + 1 : static_cast<unsigned __int128>(value);
  std::string digits;
  while (magnitude != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  }
  // Digits are collected lowest first, so the sign goes last and the reversal brings it to the
  // front.
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

CompactObject& CompactObject::key(std::string_view name) {
  if (!first_) out_.push_back(',');
  first_ = false;
  json::append_json_string(out_, name);
  out_.push_back(':');
  return *this;
}

CompactObject& CompactObject::string(std::string_view name, std::string_view value) {
  key(name);
  out_ += json::quote_json_string(value);
  return *this;
}

CompactObject& CompactObject::boolean(std::string_view name, bool value) {
  key(name);
  out_ += value ? "true" : "false";
  return *this;
}

CompactObject& CompactObject::unsigned_integer(std::string_view name, uint64_t value) {
  key(name);
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so the conversion can't
  // run out of room.
  char digits[20];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, written.ptr);
  return *this;
}

CompactObject& CompactObject::signed_integer(std::string_view name, int64_t value) {
  key(name);
  out_ += std::to_string(value);
  return *this;
}

CompactObject& CompactObject::null(std::string_view name) {
  key(name);
  out_ += "null";
  return *this;
}

// The text is appended unchecked, so the caller must pass exactly one complete JSON value.
CompactObject& CompactObject::raw(std::string_view name, std::string_view json_text) {
  key(name);
  out_ += json_text;
  return *this;
}

}  // namespace tq::state
