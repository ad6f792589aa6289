// The one place where the MCP server turns JSON text (a message line, a
// preamble, a settings file) into a value, so that the reader can be swapped
// for a stricter one without touching its callers. Pure; touches nothing.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "mcp/rpc.h"

namespace tq::mcp {

inline constexpr int kDefaultJsonNesting = 128;

// One whole JSON value; only blanks, tabs, line feeds and carriage returns
// may follow it, and arrays and objects may nest at most max_depth deep.
// The error is a sentence for logs and parse-error answers.
Result<Json, std::string> parse_json_text(std::string_view text, int max_depth = kDefaultJsonNesting);

}  // namespace tq::mcp
