// The failures this layer hands to the MCP server: the text of a failed
// argument decoding, and the JSON-RPC error of a tool call. The server maps
// ToolCallError one to one onto its own tool-error type (code, message,
// optional data) and gives every error its error_code on the way out.
#pragma once

#include "tools/json_value.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tq::tools {

// JSON-RPC error codes that this layer produces.
inline constexpr int32_t kInvalidParamsCode = -32602;
inline constexpr int32_t kInternalErrorCode = -32603;

// The decoder's own text, such as "missing field `text`" or
// "invalid type: null, expected a boolean". Never a position.
struct DecodeError {
  std::string text;
};

struct ToolCallError {
  int32_t code = kInvalidParamsCode;
  std::string message;
  std::optional<Json> data;  // absent: the server fills in the standard object
};

// The message prefix of every decoding failure of a tool's arguments.
inline constexpr std::string_view kDeserializePrefix = "failed to deserialize parameters: ";

// {code -32602, "failed to deserialize parameters: " + text, no data}.
ToolCallError to_param_error(const DecodeError& error);

// {"status": "error", "error_code": "invalid_params"}.
Json invalid_params_data();

}  // namespace tq::tools
