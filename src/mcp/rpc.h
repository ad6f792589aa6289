// JSON-RPC values of the MCP server: the JSON type every message is held in,
// the error object a request can be answered with, and the standard codes.
// Pure values; owns and touches nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tq::mcp {

// Keys keep the order they were inserted in; every answer relies on it.
using Json = nlohmann::ordered_json;

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kUnsupportedProtocolVersion = -32022;

struct RpcError {
  int code = kInternalError;
  std::string message;
  std::optional<Json> data;

  // {"code", "message", "data" when present}
  Json to_json() const;
};

RpcError rpc_error(int code, std::string message);
RpcError rpc_error(int code, std::string message, Json data);

// The refusal of a method to a remote client: the daemon's for a relayed
// connection, and the relay client's own for a request it may not forward.
RpcError remote_client_refusal(std::string_view method);

// Whether a value may be a request's id: a string or an integer.
bool is_request_id(const Json& id);

template <typename T>
using RpcResult = Result<T, RpcError>;

// The response to the request with this id: "jsonrpc", "id", then "result"
// or "error". Takes the answer by value: a tool's result (a memory's text,
// a recall's hits) moves into the response rather than being copied.
Json rpc_response(const Json& id, RpcResult<Json> answer);

// Compact JSON text; text that is not UTF-8 (a program path, say) is written
// with replacement characters instead of failing.
std::string to_json_text(const Json& value);

}  // namespace tq::mcp
