// One connection's MCP session: JSON-RPC 2.0 over newline-delimited JSON.
// Requests run as concurrent tasks on the connection's strand and answer
// in the order they finish; notifications and the client's responses need
// no answer. The session ends when the client closes its side (after the
// requests in flight have answered), when the client was refused at
// initialize (after that answer), when no initialize came in time, when a
// line passes the limit, when the token the connection presented is
// revoked, or when the task running it is cancelled (the shutdown's drain
// cutting off a client that stayed past its bound).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mcp/line_reader.h"
#include "mcp/server.h"

namespace tq::mcp {

struct SessionEnd {
  enum class Kind { kClosedByPeer, kRefusedAtInitialize, kNoInitialize, kRevoked, kCancelled, kFailed };
  Kind kind = Kind::kClosedByPeer;
  // For kFailed: what went wrong.
  std::string detail;
};

struct SessionOptions {
  size_t line_limit = kMessageLineLimit;
  std::chrono::milliseconds initialize_within{5000};
  // The client closed its side before the session began (PreambleLine::ended).
  bool input_ended = false;
};

// Runs to the session's end and closes the socket. Must be started on a
// strand of its own (every task of the session runs there).
boost::asio::awaitable<SessionEnd> run_mcp_session(LocalSocket socket, std::string leftover,
                                                   std::shared_ptr<TavelQuornServer> server,
                                                   SessionOptions options = {});

}  // namespace tq::mcp
