// Where the daemon meets the MCP server: from what start-up built, the
// services every connection's server takes over (the store port over the
// SharedStore, the handlers' router with their table and services, the
// client identity table, the connection registry, the destructive-call
// limiter, the undo list, the usage log, the hosted-site service, the stop
// signal, the blocking pool), and the connection task that serves one
// admitted client. Everything else of the daemon stays independent of the
// MCP layer.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "reasoning/reasoning_state.h"

namespace tq::daemon_app {

namespace fs = std::filesystem;

struct DaemonState;

struct ConnectionPeer {
  std::optional<uint32_t> pid;
  std::optional<fs::path> exe;
};

class McpMount {
 public:
  virtual ~McpMount() = default;
  // The connection task: preamble, admission, MCP session. Runs on a strand
  // of its own.
  virtual boost::asio::awaitable<void> serve(boost::asio::local::stream_protocol::socket socket,
                                             ConnectionPeer peer) = 0;
};

// Reads the state's shared handles; keeps them for the daemon's life.
std::unique_ptr<McpMount> mount_mcp(const DaemonState& state);

// The daemon's reasoning state: the reasoning model of the tier loads in a
// worker when models run isolated, else in this process; a model path from
// the Claude Desktop configuration only ever loads in a worker.
std::shared_ptr<reasoning::ReasoningState> probe_reasoning_state(const fs::path& data_dir);

}  // namespace tq::daemon_app
