// The bodies of the MCP test server and line client (mcp_daemon.h).
#include "common/mcp_daemon.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

namespace tq::mcp::testing {

// Everything runs on the calling thread: run() returns once the io_context has no work left, which
// is when the coroutine has finished.
void run_sync(boost::asio::awaitable<void> a) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(a), boost::asio::detached);
  io.run();
}

SocketDaemon::SocketDaemon(SocketDaemonOptions options) : dir_("tq-mcp", tq::testing::socket_temp_directory()) {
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
  // The services are filled in before this call because the endpoint receives them here.
  auto made = options.store_folder
                  ? McpEndpoint::listen_for_store(io_, *options.store_folder, services, options.timeouts)
                  : McpEndpoint::listen(io_, dir_.path() / "run" / "mcp.sock", services, options.timeouts);
  if (!made.ok()) std::abort();
  endpoint_ = std::move(made).value();
  socket_path_ = endpoint_->path();
  // Spawned before the threads start: run() returns at once on an io_context without work, and the
  // threads would end before serving anything.
  boost::asio::co_spawn(io_, endpoint_->accept_loop(), boost::asio::detached);
  for (int i = 0; i < options.runtime_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

// The order matters: stopping io_ makes run() return in each thread, so the joins can finish, and
// only then is the pool joined. That last join waits for the pool's tasks, so a call still blocked
// there hangs the destructor.
SocketDaemon::~SocketDaemon() {
  endpoint_->stop();
  io_.stop();
  for (auto& t : threads_) t.join();
  services->blocking_pool->join();
}

// Null `params` leave the member out altogether. The newline ends the message, as the protocol
// here is one JSON text per line.
std::string request_line(const std::string& method, const Json& params, const Json& id) {
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["method"] = method;
  if (!params.is_null()) r["params"] = params;
  return r.dump() + "\n";
}

Json call_params(const std::string& tool, Json arguments) {
  Json p = Json::object();
  p["name"] = tool;
  p["arguments"] = std::move(arguments);
  return p;
}

RawClient::RawClient(const std::filesystem::path& socket_path) : socket_(io_) {
  socket_.connect(boost::asio::local::stream_protocol::endpoint(socket_path.string()));
}

void RawClient::send(std::string_view bytes) {
  boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()));
}


// Closes the sending half only, so answers can still be read afterwards.
void RawClient::close_send() {
  boost::system::error_code ec;
  socket_.shutdown(boost::asio::local::stream_protocol::socket::shutdown_send, ec);
}

// One read may bring several lines: with "a\nb\n" received, this call returns "a" and the next
// returns "b" from buffer_ without touching the socket.
std::optional<std::string> RawClient::read_line(std::chrono::milliseconds timeout) {
  size_t pos = buffer_.find('\n');
  if (pos == std::string::npos && !closed_) {
    bool done = false;
    boost::system::error_code error;
    boost::asio::async_read_until(socket_, boost::asio::dynamic_buffer(buffer_), '\n',
                                  [&](boost::system::error_code ec, size_t) {
                                    done = true;
                                    error = ec;
                                  });
    // An io_context that ran out of work stays stopped; without the restart, run_for would return
    // at once and look like a time-out.
    io_.restart();
    io_.run_for(timeout);
    if (!done) {
      // The handler refers to locals of this call, so the cancelled read must complete before
      // returning. Part of a line already received stays in buffer_ for the next call.
      socket_.cancel();
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    // End of file arrives as an error too. Bytes left without a newline are never returned.
    if (error) closed_ = true;
    pos = buffer_.find('\n');
  }
  if (pos == std::string::npos) return std::nullopt;
  std::string line = buffer_.substr(0, pos);
  buffer_.erase(0, pos + 1);
  return line;
}

size_t RawClient::bytes_waiting() {
  boost::system::error_code ignored;
  return buffer_.size() + socket_.available(ignored);
}

std::optional<Json> RawClient::read_json(std::chrono::milliseconds timeout) {
  auto line = read_line(timeout);
  if (!line) return std::nullopt;
  return Json::parse(*line);
}

bool RawClient::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // No line while the connection is open means the remaining time ran out.
    if (!read_line(left) && !closed_) return false;
  }
  return true;
}

// The answer's id is not compared, so earlier lines must have been read first. Returns null on
// time-out or close.
Json RawClient::request(const std::string& method, const Json& params, int id) {
  send(request_line(method, params, id));
  auto answer = read_json(std::chrono::seconds(60));
  return answer ? *answer : Json();
}

Json RawClient::initialize(const std::string& client_name, const std::string& version) {
  Json params = Json::object();
  params["protocolVersion"] = version;
  params["capabilities"] = Json::object();
  params["clientInfo"] = Json{{"name", client_name}, {"version", "1.0"}};
  return request("initialize", params, 1);
}

}  // namespace tq::mcp::testing
