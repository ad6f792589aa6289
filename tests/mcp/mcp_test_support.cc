#include "mcp_test_support.h"

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "mcp/limits.h"

namespace tq::mcp::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tq-mcp-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

Json schema(std::vector<std::pair<std::string, std::string>> props, std::vector<std::string> required) {
  Json properties = Json::object();
  for (auto& [name, type] : props) properties[name] = Json{{"type", type}};
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = properties;
  s["required"] = required;
  return s;
}

Json tool(const std::string& name, Json input) {
  Json t = Json::object();
  t["name"] = name;
  t["description"] = "test tool " + name;
  t["inputSchema"] = std::move(input);
  return t;
}

}  // namespace

TestRouter::TestRouter() {
  tools_.push_back(tool("echo", schema({{"text", "string"}}, {"text"})));
  tools_.push_back(tool("hold", schema({}, {})));
  tools_.push_back(tool("fail", schema({}, {})));
  tools_.push_back(tool("bad_args", schema({}, {})));
  tools_.push_back(tool("remember", schema({{"text", "string"}, {"tags", "array"}}, {"text"})));
  tools_.push_back(tool("secret_list", schema({}, {})));
  tools_.push_back(tool("launch", schema({}, {})));
  tools_.push_back(tool("live_sites", schema({}, {})));
}

std::vector<Json> TestRouter::tool_descriptors() const { return tools_; }

const Json* TestRouter::find_tool(std::string_view name) const {
  for (const Json& t : tools_) {
    if (t["name"] == name) return &t;
  }
  return nullptr;
}

asio::awaitable<ToolOutcome> TestRouter::call_tool(TavelQuornServer& server, const ToolCall& call) {
  ++calls;
  if (call.name == "echo") {
    call.info->hit_count = 1;
    Json record = Json::object();
    record["status"] = "ok";
    record["text"] = (*call.arguments)["text"];
    co_return structured_tool_result(record);
  }
  if (call.name == "hold") {
    auto permit = try_acquire_call_permit(server);
    if (!permit.ok()) co_return make_err(std::move(permit).error());
    ++holding;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!release.load()) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    --holding;
    co_return structured_tool_result(Json{{"status", "ok"}});
  }
  if (call.name == "fail") co_return make_err(rpc_error(kInternalError, "it broke"));
  if (call.name == "bad_args") {
    co_return make_err(rpc_error(kInvalidParams, "failed to deserialize parameters: missing field `x`"));
  }
  co_return structured_tool_result(Json{{"status", "ok"}});
}

TestDaemon::TestDaemon(TestDaemonOptions options) {
  router = std::make_shared<TestRouter>();
  services = std::make_shared<DaemonServices>();
  services->tool_router = options.router ? options.router : router;
  services->live = options.live;
  services->relay_secret = options.relay_secret;
  services->daemon_exe = options.daemon_exe;
  services->diagnostics = options.diagnostics;
  services->connection_registry = std::make_shared<ConnectionRegistry>();
  services->blocking_pool = std::make_shared<asio::thread_pool>(2);
  if (options.client_identity) {
    services->client_identity = std::make_shared<SharedClientIdentity>();
    services->store_dir = dir_.path();
  }
  if (options.store_folder) {
    auto made = McpEndpoint::listen_for_store(io_, *options.store_folder, services, options.timeouts);
    if (!made.ok()) std::abort();
    endpoint_ = std::move(made).value();
  } else {
    auto made = McpEndpoint::listen(io_, dir_.path() / "run" / "mcp.sock", services, options.timeouts);
    if (!made.ok()) std::abort();
    endpoint_ = std::move(made).value();
  }
  socket_path_ = endpoint_->path();
  asio::co_spawn(io_, endpoint_->accept_loop(), asio::detached);
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

TestDaemon::~TestDaemon() {
  router->release = true;
  endpoint_->stop();
  io_.stop();
  for (auto& t : threads_) t.join();
  services->blocking_pool->join();
}

RawClient::RawClient(const fs::path& socket_path) : socket_(io_) {
  socket_.connect(asio::local::stream_protocol::endpoint(socket_path.string()));
}

void RawClient::send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

void RawClient::close_send() {
  boost::system::error_code ec;
  socket_.shutdown(asio::local::stream_protocol::socket::shutdown_send, ec);
}

std::optional<std::string> RawClient::read_line(std::chrono::milliseconds timeout) {
  size_t pos = buffer_.find('\n');
  if (pos == std::string::npos && !closed_) {
    bool done = false;
    boost::system::error_code error;
    asio::async_read_until(socket_, asio::dynamic_buffer(buffer_), '\n',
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

std::optional<Json> RawClient::read_json(std::chrono::milliseconds timeout) {
  auto line = read_line(timeout);
  if (!line) return std::nullopt;
  return Json::parse(*line);
}

bool RawClient::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!read_line(left) && !closed_) return false;
  }
  return true;
}

std::string request_line(const std::string& method, const Json& params, const Json& id) {
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["method"] = method;
  if (!params.is_null()) r["params"] = params;
  return r.dump() + "\n";
}

Json RawClient::request(const std::string& method, const Json& params, int id) {
  send(request_line(method, params, id));
  auto answer = read_json();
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
