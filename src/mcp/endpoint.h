// The daemon's MCP endpoint: the local socket of one store folder for this
// user, an accept loop that admits only processes of the same user (others
// are disconnected before a byte is read), and one connection task per
// accepted client, each on a strand of its own.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/result.h"
#include "mcp/connection_task.h"
#include "mcp/server.h"
#include "platform/local_endpoint.h"
#include "platform/platform_error.h"

namespace tq::mcp {

class McpEndpoint {
 public:
  // Listens on `socket_path` (its folder is made private). Fails when
  // another listener holds the path.
  static Result<std::unique_ptr<McpEndpoint>, platform::PlatformError> listen(
      boost::asio::io_context& io, const std::filesystem::path& socket_path,
      std::shared_ptr<const DaemonServices> services, ConnectionTimeouts timeouts = {});
  // Listens on the endpoint of a (canonical) store folder.
  static Result<std::unique_ptr<McpEndpoint>, platform::PlatformError> listen_for_store(
      boost::asio::io_context& io, const std::filesystem::path& canonical_store,
      std::shared_ptr<const DaemonServices> services, ConnectionTimeouts timeouts = {});

  ~McpEndpoint();

  // Accepts until stop(); failed accepts and refused peers are written as
  // diagnostics lines and accepting goes on.
  boost::asio::awaitable<void> accept_loop();
  // Stops accepting (thread-safe); open connections run on.
  void stop();

  const std::filesystem::path& path() const { return listener_.path(); }
  uint64_t refused_peers() const { return refused_peers_.load(); }

 private:
  McpEndpoint(boost::asio::io_context& io, platform::EndpointListener listener,
              std::shared_ptr<const DaemonServices> services, ConnectionTimeouts timeouts);

  boost::asio::io_context& io_;
  platform::EndpointListener listener_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::shared_ptr<const DaemonServices> services_;
  ConnectionTimeouts timeouts_;
  std::atomic<uint64_t> refused_peers_{0};
};

}  // namespace tq::mcp
