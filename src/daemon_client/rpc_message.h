// A JSON-RPC message line from the daemon as the client session reads it:
// one wire record (records/json/json_wire.h), so a line with a key given
// twice, text after the value, a member of the wrong type or more than the
// session's limit is refused with the reader's text and never guessed at.
// Pure; touches nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/json/json_error.h"

namespace tq::daemon_client {

struct RpcErrorBody {
  int64_t code = 0;
  std::string message;
};

struct RpcMessage {
  std::string jsonrpc;  // "2.0"
  // Discarded when absent, so that an id or a result of null stays a value.
  nlohmann::ordered_json id = nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  std::optional<std::string> method;  // a request or notification of the daemon's
  nlohmann::ordered_json result = nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  std::optional<RpcErrorBody> error;

  bool has_id() const { return !id.is_discarded(); }
  bool has_result() const { return !result.is_discarded(); }
};

// One whole line of at most `max_bytes`; "jsonrpc" must be "2.0".
records::json::JsonResult<RpcMessage> read_rpc_message(std::string_view line, size_t max_bytes);

}  // namespace tq::daemon_client
