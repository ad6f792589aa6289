// The task of one accepted connection: read its preamble within 5 seconds,
// refuse a remote claim without the relay secret or from another program
// than the relay client, build its server object, and run its MCP session
// to the end. Everything it has to say goes to diagnostics lines
// ("[tavelquorn-daemon diag] ...") and never quotes what the client sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "mcp/line_reader.h"
#include "mcp/server.h"

namespace tq::mcp {

struct AcceptedPeer {
  std::optional<uint32_t> pid;
  std::optional<std::filesystem::path> exe;
};

struct ConnectionTimeouts {
  std::chrono::milliseconds preamble{5000};
  std::chrono::milliseconds initialize{5000};
};

// Must run on a strand of its own.
boost::asio::awaitable<void> serve_connection(LocalSocket socket, AcceptedPeer peer,
                                              std::shared_ptr<const DaemonServices> services,
                                              ConnectionTimeouts timeouts = {});

// "[tavelquorn-daemon diag] <text>" when diagnostics is on.
void daemon_diag_line(bool diagnostics, std::string_view text);

}  // namespace tq::mcp
