/*
 * Hands the text to the readers in records::json and reduces their error objects to strings, so
 * callers get either a value or a printable reason.
 */
#include "mcp/json_text.h"

#include <utility>

namespace tq::mcp {

Result<Json, std::string> parse_json_text(std::string_view text) {
  auto value = records::json::read_strict_json_value(text);
  if (!value.ok()) return make_err(value.error().to_string());
  return std::move(value).value();
}

Result<records::json::ValueWithRepeats, std::string> parse_json_text_noting_repeats(std::string_view text) {
  auto read = records::json::read_json_value_noting_repeats(text);
  if (!read.ok()) return make_err(read.error().to_string());
  return std::move(read).value();
}

}  // namespace tq::mcp
