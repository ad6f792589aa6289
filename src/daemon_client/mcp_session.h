// A short MCP client session on a connection to the daemon, as the
// system's own programs hold them: the initialize handshake under a client
// name, then requests one at a time, each answered before the next is sent.
// Blocking, with a deadline over every read and write; messages are JSON
// lines. What the session reads is bounded, so a daemon that sends an
// endless line cannot exhaust memory. Owns its connection and closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/unique_fd.h"

namespace tq::daemon_client {

using Json = nlohmann::ordered_json;
using Deadline = std::chrono::steady_clock::time_point;

// The protocol version offered at initialize: the newest one; the daemon
// answers with the newest that still has a handshake.
inline constexpr char kOfferedProtocolVersion[] = "2026-07-28";
// The longest message line the session reads.
inline constexpr size_t kMaxMessageBytes = 64u << 20;

struct SessionError {
  enum class Kind {
    kTimedOut,   // the deadline passed
    kTransport,  // the connection failed or closed, or sent what is not JSON-RPC
    kRpcError,   // the daemon answered with a JSON-RPC error
  };
  Kind kind = Kind::kTransport;
  std::string message;
  // The JSON-RPC error's code; 0 for every other failure (a tool's isError
  // result included).
  int64_t rpc_code = 0;
};

class McpSession {
 public:
  // Sends initialize as `client_name` with the product version and empty
  // capabilities, waits for its result, and sends the initialized
  // notification.
  static Result<McpSession, SessionError> open(platform::UniqueFd connection, const std::string& client_name,
                                               std::optional<Deadline> deadline);

  McpSession(McpSession&&) noexcept = default;
  McpSession& operator=(McpSession&&) noexcept = default;

  // One request; its result, or the error answer, a transport failure or the
  // deadline. Without params the member is left out.
  Result<Json, SessionError> request(const std::string& method, const std::optional<Json>& params,
                                     std::optional<Deadline> deadline);

 private:
  explicit McpSession(platform::UniqueFd connection) : connection_(std::move(connection)) {}
  Result<Json, SessionError> exchange(const Json& message, std::optional<Deadline> deadline);

  platform::UniqueFd connection_;
  std::string buffer_;
  int next_id_ = 1;
};

}  // namespace tq::daemon_client
