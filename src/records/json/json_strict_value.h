// One whole JSON text read as a generic value under the strictest rules,
// for messages that more than one program reads (the MCP server, the relay
// client): a key given twice anywhere is refused, every string must be
// UTF-8 (a lone surrogate escape included), integers keep their exact value
// (past the 64-bit range they become floating point), arrays and objects
// nest at most 127 deep, and only whitespace may follow the value. Objects
// keep their members in text order. Pure; touches nothing.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "records/json/json_error.h"

namespace tq::records::json {

JsonResult<nlohmann::ordered_json> read_strict_json_value(std::string_view text);

}  // namespace tq::records::json
