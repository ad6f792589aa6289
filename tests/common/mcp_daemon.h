// The MCP server as the tests meet it: a daemon-side endpoint on a real
// local socket, served by two threads with a blocking pool, whose
// connections route calls to the router a test gives; and a blocking line
// client for that socket. Shared by the tests of the protocol (with routers
// of their own) and of the handlers (with the daemon's router). The bodies,
// and the Asio they instantiate, are in mcp_daemon.cc, compiled once into
// tq_test_support_mcp_daemon.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/temp_dir.h"
#include "mcp/endpoint.h"
#include "mcp/rpc.h"
#include "mcp/server.h"
#include "mcp/tool_router.h"

namespace tq::mcp::testing {

using tq::testing::TempDir;

// Runs the coroutine on a private io_context to its end.
void run_sync(boost::asio::awaitable<void> a);

template <typename T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> a, std::optional<T>* out) {
  out->emplace(co_await std::move(a));
}

template <typename T>
T run_sync(boost::asio::awaitable<T> a) {
  std::optional<T> out;
  run_sync(store_into(std::move(a), &out));
  return std::move(*out);
}

struct SocketDaemonOptions {
  // What the connections route tool calls to.
  std::shared_ptr<ToolRouter> router;
  bool client_identity = false;
  std::optional<std::string> relay_secret;
  std::optional<std::filesystem::path> daemon_exe;
  ConnectionTimeouts timeouts{};
  // Listen on the store's endpoint (needs XDG_RUNTIME_DIR) instead of a
  // socket in a temporary folder.
  std::optional<std::filesystem::path> store_folder;
  bool diagnostics = false;
  std::shared_ptr<LiveService> live;
  std::shared_ptr<StorePort> store;
  // Threads of the blocking pool that handlers and store sections run on.
  int blocking_threads = 4;
  // Threads that run the connections' tasks.
  int runtime_threads = 2;
};

// A server on a real socket, run by two threads unless told otherwise. Every call a test leaves
// waiting on the blocking pool must be let go before the daemon is
// destroyed.
class SocketDaemon {
 public:
  explicit SocketDaemon(SocketDaemonOptions options = {});
  ~SocketDaemon();
  SocketDaemon(const SocketDaemon&) = delete;
  SocketDaemon& operator=(const SocketDaemon&) = delete;

  const std::filesystem::path& socket_path() const { return socket_path_; }
  McpEndpoint& endpoint() { return *endpoint_; }

  // Set before the first connection; each connection takes a copy.
  std::shared_ptr<DaemonServices> services;

 private:
  TempDir dir_;
  std::filesystem::path socket_path_;
  boost::asio::io_context io_;
  std::unique_ptr<McpEndpoint> endpoint_;
  std::vector<std::thread> threads_;
};

std::string request_line(const std::string& method, const Json& params, const Json& id);

Json call_params(const std::string& tool, Json arguments);

// A blocking line client with time-outs.
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& socket_path);

  void send(std::string_view bytes);
  void close_send();

  // The next line, or none on time-out or when the daemon closed.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<Json> read_json(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the daemon closes the connection within the time-out (what
  // was sent before is read and dropped).
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool closed() const { return closed_; }
  // Bytes the daemon has sent that no read has taken yet, at this instant.
  size_t bytes_waiting();

  // Sends a request and reads the next line as its answer. The wait only
  // guards against a hang: embedding a long text with the test models can
  // take many seconds on a busy two-core machine.
  Json request(const std::string& method, const Json& params, int id);
  // initialize as "test-client" (or the given name); returns the answer.
  Json initialize(const std::string& client_name = "test-client", const std::string& version = "2025-06-18");

 private:
  boost::asio::io_context io_;
  boost::asio::local::stream_protocol::socket socket_;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace tq::mcp::testing
