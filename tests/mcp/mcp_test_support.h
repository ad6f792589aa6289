// Shared pieces of the MCP tests: a temporary folder, a tool router with
// tools of the tests' own, a daemon-side server on a real local socket, and
// a raw line client for that socket.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "mcp/endpoint.h"
#include "mcp/live_port.h"
#include "mcp/rpc.h"
#include "mcp/server.h"
#include "mcp/tool_router.h"

namespace tq::mcp::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Tools: echo (text required), hold (keeps a call permit until released),
// fail (an error without data), bad_args (an argument decoding failure),
// remember (text required, tags optional), secret_list, launch and
// live_sites (for the listing rules).
class TestRouter : public ToolRouter {
 public:
  TestRouter();
  std::vector<Json> tool_descriptors() const override;
  const Json* find_tool(std::string_view name) const override;
  boost::asio::awaitable<ToolOutcome> call_tool(TavelQuornServer& server, const ToolCall& call) override;

  // hold calls that currently keep a permit.
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};

 private:
  std::vector<Json> tools_;
};

struct TestDaemonOptions {
  bool client_identity = false;
  std::optional<std::string> relay_secret;
  std::optional<std::filesystem::path> daemon_exe;
  ConnectionTimeouts timeouts{};
  // Listen on the store's endpoint (needs XDG_RUNTIME_DIR) instead of a
  // socket in a temporary folder.
  std::optional<std::filesystem::path> store_folder;
  bool diagnostics = false;
  // The router the connections use in place of the TestRouter.
  std::shared_ptr<ToolRouter> router;
  std::shared_ptr<LiveService> live;
};

// A server on a real socket, run by two threads.
class TestDaemon {
 public:
  explicit TestDaemon(TestDaemonOptions options = {});
  ~TestDaemon();

  const std::filesystem::path& socket_path() const { return socket_path_; }
  std::shared_ptr<DaemonServices> services;
  std::shared_ptr<TestRouter> router;
  McpEndpoint& endpoint() { return *endpoint_; }

 private:
  TempDir dir_;
  std::filesystem::path socket_path_;
  boost::asio::io_context io_;
  std::unique_ptr<McpEndpoint> endpoint_;
  std::vector<std::thread> threads_;
};

// A blocking line client with time-outs.
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& socket_path);

  void send(std::string_view bytes);
  // The next line, or none on time-out or when the daemon closed.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<Json> read_json(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the daemon closes the connection within the time-out (what
  // was sent before is read and dropped).
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool closed() const { return closed_; }

  // Sends a request and reads the next line as its answer.
  Json request(const std::string& method, const Json& params, int id);
  // initialize as "test-client" (or the given name); returns the answer.
  Json initialize(const std::string& client_name = "test-client", const std::string& version = "2025-06-18");
  void close_send();

 private:
  boost::asio::io_context io_;
  boost::asio::local::stream_protocol::socket socket_;
  std::string buffer_;
  bool closed_ = false;
};

std::string request_line(const std::string& method, const Json& params, const Json& id);

}  // namespace tq::mcp::testing
