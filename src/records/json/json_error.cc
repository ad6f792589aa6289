/*
 * Builds the fixed wording of JSON read errors in two steps. A factory turns the value that was
 * found into a phrase and a null flag, then a builder joins that phrase to the wanted text and
 * returns an error whose line and column are still 0. Doubles pass through float_text on the way
 * and strings through quoted_for_message. A key in a duplicate-field error is shortened, while
 * missing fields and variant names go in whole.
 */
#include "records/json/json_error.h"

#include "base/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace tq::records::json {

std::string JsonReadError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string float_text(double value) {
  // NaN and infinity have no exponent part, and the parsing below relies on finding an 'e', so
  // both must leave first.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come from the scientific form; they are
  // then written out positionally, as people read amounts.
  char buf[64];
  // The shortest scientific form of a double takes at most 24 characters, so it fits the buffer
  // and the error code can be ignored.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string out;
  // The sign is set aside so that only digits are counted below; negative zero keeps it and
  // becomes "-0.0".
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  // from_chars accepts a minus but not a plus, so "e+03" is parsed from the 0 and "e-03" from the
  // minus.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  // digits d0 d1 ... dn with the point after d0, shifted by exponent.
  long point = 1 + exponent;  // digits before the decimal point
  // 0.00125 arrives as 1.25e-03: digits "125", point -2, so two zeros follow "0.".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // 1500 arrives as 1.5e+03: digits "15", point 4, so two zeros are added, giving "1500.0". Zero
    // has digit "0" and point 1, giving "0.0".
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    // 12.5 arrives as 1.25e+01: digits "125", point 2, split into "12" and "5".
    out += digits.substr(0, static_cast<size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string quoted_for_message(std::string_view text) { return base::debug_quoted(text); }

Unexpected Unexpected::boolean(bool value) {
  return Unexpected(value ? "boolean `true`" : "boolean `false`", false);
}
Unexpected Unexpected::unsigned_integer(uint64_t value) {
  return Unexpected("integer `" + std::to_string(value) + "`", false);
}
Unexpected Unexpected::signed_integer(int64_t value) {
  return Unexpected("integer `" + std::to_string(value) + "`", false);
}
Unexpected Unexpected::floating(double value) {
  return Unexpected("floating point `" + float_text(value) + "`", false);
}
Unexpected Unexpected::string(std::string_view value) {
  return Unexpected("string " + quoted_for_message(value), false);
}
// The only factory that sets the flag behind is_null(); callers can test that instead of comparing
// texts.
Unexpected Unexpected::null() { return Unexpected("null", true); }
Unexpected Unexpected::sequence() { return Unexpected("sequence", false); }
Unexpected Unexpected::map() { return Unexpected("map", false); }
Unexpected Unexpected::unit_variant() { return Unexpected("unit variant", false); }

JsonReadError invalid_type(const Unexpected& found, std::string_view wanted) {
  return JsonReadError{"invalid type: " + found.text() + ", expected " + std::string(wanted)};
}

JsonReadError invalid_value(const Unexpected& found, std::string_view wanted) {
  return JsonReadError{"invalid value: " + found.text() + ", expected " + std::string(wanted)};
}

JsonReadError invalid_length(size_t length, std::string_view wanted) {
  return JsonReadError{"invalid length " + std::to_string(length) + ", expected " + std::string(wanted)};
}

JsonReadError missing_field(std::string_view key) {
  return JsonReadError{"missing field `" + std::string(key) + "`"};
}

std::string key_for_message(std::string_view key) {
  const std::string_view shown = base::utf8_prefix(key, kKeyShownCharacters);
  // Equal sizes mean nothing was cut, so a key of exactly 64 characters gets no ellipsis.
  if (shown.size() == key.size()) return std::string(key);
  return std::string(shown) + "…";
}

JsonReadError duplicate_field(std::string_view key) {
  return JsonReadError{"duplicate field `" + key_for_message(key) + "`"};
}

JsonReadError unknown_variant(std::string_view name, const std::string_view* variants, size_t count) {
  std::string list;
  if (count == 1) {
    list = "`" + std::string(variants[0]) + "`";
  } else if (count == 2) {
    list = "`" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
  } else {
    list = "one of ";
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) list += ", ";
      list += "`" + std::string(variants[i]) + "`";
    }
  }
  return JsonReadError{"unknown variant `" + std::string(name) + "`, expected " + list};
}

JsonReadError unknown_variant(std::string_view name, std::initializer_list<std::string_view> variants) {
  // The list's backing array outlives this call, and the names are copied into the message, so no
  // pointer is kept.
  return unknown_variant(name, variants.begin(), variants.size());
}

std::string elements_in_sequence(size_t count) {
  if (count == 1) return "1 element in sequence";
  return std::to_string(count) + " elements in sequence";
}

}  // namespace tq::records::json
