#include "mcp/json_text.h"

#include <utility>

#include "records/json/json_strict_value.h"

namespace tq::mcp {

Result<Json, std::string> parse_json_text(std::string_view text) {
  auto value = records::json::read_strict_json_value(text);
  if (!value.ok()) return make_err(value.error().to_string());
  return std::move(value).value();
}

}  // namespace tq::mcp
