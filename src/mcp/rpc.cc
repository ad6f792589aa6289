/*
 * Builds the JSON-RPC error and response objects and writes them as text. An RpcError stays a
 * plain value until rpc_response turns it into JSON.
 */
#include "mcp/rpc.h"

namespace tq::mcp {

Json RpcError::to_json() const {
  Json out = Json::object();
  out["code"] = code;
  out["message"] = message;
  if (data) out["data"] = *data;
  return out;
}

RpcError remote_client_refusal(std::string_view method) {
  return rpc_error(kMethodNotFound, std::string(method) + " is not available to remote clients");
}

RpcError rpc_error(int code, std::string message) { return RpcError{code, std::move(message), std::nullopt}; }

RpcError rpc_error(int code, std::string message, Json data) {
  return RpcError{code, std::move(message), std::move(data)};
}

// Writes exactly one of result and error, so an answer never carries both.
Json rpc_response(const Json& id, RpcResult<Json> answer) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  if (answer.ok()) {
    out["result"] = std::move(answer).value();
  } else {
    out["error"] = answer.error().to_json();
  }
  return out;
}

// Accepts 7 and "7" but not 7.0 or null.
bool is_request_id(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

std::string to_json_text(const Json& value) {
  // The indent of -1 keeps the text on one line, since line breaks inside strings are escaped.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tq::mcp
