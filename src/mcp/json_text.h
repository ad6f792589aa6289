// The one place where the MCP server turns JSON text (a message line, a
// preamble) into a value. It reads with the system's strict JSON reader, so
// a message means one thing to every program that reads it: a key given
// twice anywhere is refused, integers keep their exact value (past the
// 64-bit range they become floating point, which no integer field takes),
// only whitespace may follow the value, and arrays and objects nest at most
// 127 deep. Pure; touches nothing.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "mcp/rpc.h"
#include "records/json/json_strict_value.h"

namespace tq::mcp {

// One whole JSON value. The error is the reader's text with its place
// ("duplicate field `id` at line 1 column 31"), for logs and parse-error
// answers.
Result<Json, std::string> parse_json_text(std::string_view text);

// The same reading, except that a key given twice is noted, its first value
// kept, instead of refused: for telling which request a line refused for a
// repeated key held. Fails, with the text parse_json_text gives, for any
// other fault.
Result<records::json::ValueWithRepeats, std::string> parse_json_text_noting_repeats(std::string_view text);

}  // namespace tq::mcp
