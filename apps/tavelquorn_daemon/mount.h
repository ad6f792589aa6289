// Where the daemon meets the MCP server: the server's view of the store over
// the engine's SharedStore, the tool handlers behind the catalogue, the
// reasoning state and its view, the undo list, and the daemon-wide services
// every connection's server takes over. The accept loop hands each admitted
// connection to serve(). Everything else of the daemon stays independent of
// the MCP layer.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/thread_pool.hpp>

#include "daemon/recent_forgets.h"
#include "daemon/shutdown_signal.h"
#include "engine/shared_store.h"
#include "reasoning/reasoning_state.h"

namespace tq::daemon_app {

namespace fs = std::filesystem;

struct MountInputs {
  std::shared_ptr<engine::SharedStore> store;
  fs::path data_dir;
  fs::path model_path;
  std::optional<fs::path> backup_dir_override;
  std::optional<std::string> relay_secret;
  std::shared_ptr<daemon::SharedRecentForgets> recent_forgets;
  std::shared_ptr<daemon::ShutdownSignal> shutdown;
  std::shared_ptr<boost::asio::thread_pool> blocking_pool;
  std::shared_ptr<reasoning::ReasoningState> reasoning;
  uint64_t destructive_per_minute = 20;
  bool diagnostics = false;
  std::chrono::steady_clock::time_point started_at;
};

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

// Reads the client identity settings of the store folder (setting aside an
// unreadable file) and builds the services.
std::unique_ptr<McpMount> mount_mcp(MountInputs inputs);

// The daemon's reasoning state: the reasoning model of the tier loads in a
// worker when models run isolated, else in this process; a model path from
// the Claude Desktop configuration only ever loads in a worker.
std::shared_ptr<reasoning::ReasoningState> probe_reasoning_state(const fs::path& data_dir);

}  // namespace tq::daemon_app
