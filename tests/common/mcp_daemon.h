// The MCP server as the tests meet it: a daemon-side endpoint on a real
// local socket, served by two threads with a blocking pool, whose
// connections route calls to the router a test gives; and a blocking line
// client for that socket. Shared by the tests of the protocol (with routers
// of their own) and of the handlers (with the daemon's router).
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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "common/temp_dir.h"
#include "mcp/endpoint.h"
#include "mcp/rpc.h"
#include "mcp/server.h"
#include "mcp/tool_router.h"

namespace tq::mcp::testing {

using tq::testing::TempDir;

template <typename T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> a, std::optional<T>* out) {
  out->emplace(co_await std::move(a));
}

// Runs the coroutine on a private io_context to its end.
template <typename T>
T run_sync(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, store_into(std::move(a), &out), boost::asio::detached);
  io.run();
  return std::move(*out);
}

inline void run_sync(boost::asio::awaitable<void> a) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(a), boost::asio::detached);
  io.run();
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
  explicit SocketDaemon(SocketDaemonOptions options = {}) : dir_("tq-mcp") {
    services = std::make_shared<DaemonServices>();
    services->tool_router = options.router;
    services->store = options.store;
    services->live = options.live;
    services->relay_secret = options.relay_secret;
    services->daemon_exe = options.daemon_exe;
    services->diagnostics = options.diagnostics;
    services->connection_registry = std::make_shared<ConnectionRegistry>();
    services->blocking_pool = std::make_shared<boost::asio::thread_pool>(options.blocking_threads);
    if (options.client_identity) {
      services->client_identity = std::make_shared<SharedClientIdentity>();
      services->store_dir = dir_.path();
    }
    auto made = options.store_folder
                    ? McpEndpoint::listen_for_store(io_, *options.store_folder, services, options.timeouts)
                    : McpEndpoint::listen(io_, dir_.path() / "run" / "mcp.sock", services, options.timeouts);
    if (!made.ok()) std::abort();
    endpoint_ = std::move(made).value();
    socket_path_ = endpoint_->path();
    boost::asio::co_spawn(io_, endpoint_->accept_loop(), boost::asio::detached);
    for (int i = 0; i < options.runtime_threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~SocketDaemon() {
    endpoint_->stop();
    io_.stop();
    for (auto& t : threads_) t.join();
    services->blocking_pool->join();
  }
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

inline std::string request_line(const std::string& method, const Json& params, const Json& id) {
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["method"] = method;
  if (!params.is_null()) r["params"] = params;
  return r.dump() + "\n";
}

inline Json call_params(const std::string& tool, Json arguments) {
  Json p = Json::object();
  p["name"] = tool;
  p["arguments"] = std::move(arguments);
  return p;
}

// A blocking line client with time-outs.
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& socket_path) : socket_(io_) {
    socket_.connect(boost::asio::local::stream_protocol::endpoint(socket_path.string()));
  }

  void send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size())); }
  void close_send() {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::local::stream_protocol::socket::shutdown_send, ec);
  }

  // The next line, or none on time-out or when the daemon closed.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    size_t pos = buffer_.find('\n');
    if (pos == std::string::npos && !closed_) {
      bool done = false;
      boost::system::error_code error;
      boost::asio::async_read_until(socket_, boost::asio::dynamic_buffer(buffer_), '\n',
                                    [&](boost::system::error_code ec, size_t) {
                                      done = true;
                                      error = ec;
                                    });
      io_.restart();
      io_.run_for(timeout);
      if (!done) {
        socket_.cancel();
        io_.restart();
        io_.run();
        return std::nullopt;
      }
      if (error) closed_ = true;
      pos = buffer_.find('\n');
    }
    if (pos == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(0, pos);
    buffer_.erase(0, pos + 1);
    return line;
  }
  std::optional<Json> read_json(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto line = read_line(timeout);
    if (!line) return std::nullopt;
    return Json::parse(*line);
  }
  // True when the daemon closes the connection within the time-out (what
  // was sent before is read and dropped).
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!read_line(left) && !closed_) return false;
    }
    return true;
  }
  bool closed() const { return closed_; }

  // Sends a request and reads the next line as its answer. The wait only
  // guards against a hang: embedding a long text with the test models can
  // take many seconds on a busy two-core machine.
  Json request(const std::string& method, const Json& params, int id) {
    send(request_line(method, params, id));
    auto answer = read_json(std::chrono::seconds(60));
    return answer ? *answer : Json();
  }
  // initialize as "test-client" (or the given name); returns the answer.
  Json initialize(const std::string& client_name = "test-client", const std::string& version = "2025-06-18") {
    Json params = Json::object();
    params["protocolVersion"] = version;
    params["capabilities"] = Json::object();
    params["clientInfo"] = Json{{"name", client_name}, {"version", "1.0"}};
    return request("initialize", params, 1);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::local::stream_protocol::socket socket_;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace tq::mcp::testing
