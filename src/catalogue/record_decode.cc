/*
 * Builds the wording of decoding refusals: found_text describes the JSON value that was met,
 * invalid_type and invalid_value set that beside what was expected, and choices_text lists the
 * words an enumeration accepts.
 */
#include "catalogue/record_decode.h"

namespace tq::catalogue {

std::string found_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    // Kept apart from the signed case because values above the int64_t maximum do not fit there:
    // 18446744073709551615 read as int64_t would be shown as -1.
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + shortest_double_text(value.get<double>()) + "`";
    case Json::value_t::string: return "string " + json_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "unit";
}

DecodeError invalid_type(const Json& value, std::string_view expected) {
  return DecodeError{"invalid type: " + found_text(value) + ", expected " + std::string(expected)};
}

DecodeError invalid_value(const Json& value, std::string_view expected) {
  return DecodeError{"invalid value: " + found_text(value) + ", expected " + std::string(expected)};
}

// Expects at least one word. One or two words get their own phrasing, and three or more become a
// comma-separated list; a count of 0 would yield a bare "one of ".
std::string choices_text(const std::string_view* words, size_t count) {
  auto ticked = [](std::string_view word) { return "`" + std::string(word) + "`"; };
  if (count == 1) return ticked(words[0]);
  if (count == 2) return ticked(words[0]) + " or " + ticked(words[1]);
  std::string text = "one of ";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += ticked(words[i]);
  }
  return text;
}

}  // namespace tq::catalogue
