// Round trips through the daemon's local socket: MCP ping on an admitted
// connection against a plain line echo over the same kind of socket, served
// by the same number of threads, with 1 and 32 connections at once.
// Reports round trips per second (items_per_second) and the 99th percentile
// round-trip time in microseconds (p99_us), then each ping rate as a
// fraction of the echo's at the same connection count, and the machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/object_key.h"
#include "common/machine.h"
#include "mcp/endpoint.h"
#include "mcp/server.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Socket = asio::local::stream_protocol::socket;
// Both servers' coroutines run on these threads, so at 32 connections eight coroutines share a
// thread on average.
constexpr int kServerThreads = 4;

// The bench sends only initialize and ping, so this router just satisfies the interface; a tool
// call would be answered from an empty JSON object.
class NoTools : public tq::mcp::ToolRouter {
 public:
  asio::awaitable<tq::mcp::ToolOutcome> call_tool(tq::mcp::TavelQuornServer&, const tq::mcp::ToolCall&) override {
    co_return tq::mcp::Json::object();
  }
};

// Returns a path that does not exist yet under a parent that does. The run key is drawn once, so
// both sockets' directories land under the same parent. The echo side creates its directory
// itself, while the MCP endpoint is handed a socket path whose directory is still absent.
fs::path fresh_dir(const char* name) {
  static const std::string run = tq::ObjectKey::generate().to_string();
  fs::path dir = fs::temp_directory_path() / ("tq-mcp-bench-" + run) / name;
  fs::remove_all(dir);
  fs::create_directories(dir.parent_path());
  return dir;
}

// Both servers share one io_context and its threads.
struct Servers {
  Servers() {
    auto services = std::make_shared<tq::mcp::DaemonServices>();
    services->tool_router = std::make_shared<NoTools>();
    services->connection_registry = std::make_shared<tq::mcp::ConnectionRegistry>();
    auto made = tq::mcp::McpEndpoint::listen(io, fresh_dir("mcp") / "mcp.sock", services);
    if (!made.ok()) std::abort();
    mcp = std::move(made).value();
    asio::co_spawn(io, mcp->accept_loop(), asio::detached);

    echo_path = fresh_dir("echo");
    fs::create_directories(echo_path);
    echo_path /= "echo.sock";
    // This constructor opens, binds and listens, so a client can connect before the accept loop
    // has run; it throws if the bind fails.
    echo_acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(
        io, asio::local::stream_protocol::endpoint(echo_path.string()));
    asio::co_spawn(io, accept_echo(), asio::detached);
    // io.run() returns as soon as the context has no work, so the threads start only after both
    // accept loops are spawned.
    for (int i = 0; i < kServerThreads; ++i) threads.emplace_back([this] { io.run(); });
  }

  asio::awaitable<void> accept_echo() {
    for (;;) {
      // Each accepted socket gets a strand of its own: one connection's handlers never overlap,
      // while different connections can still spread over the threads.
      auto accepted = co_await echo_acceptor->async_accept(asio::any_io_executor(asio::make_strand(io)),
                                                           asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(accepted)) co_return;
      Socket socket = std::move(std::get<1>(accepted));
      auto ex = socket.get_executor();
      asio::co_spawn(ex, echo(std::move(socket)), asio::detached);
    }
  }

  // Taken by value so the coroutine frame owns the socket; nobody waits for this detached
  // coroutine, and returning on a read or write error, such as the client hanging up, closes it.
  static asio::awaitable<void> echo(Socket socket) {
    std::string buffer;
    for (;;) {
      auto read = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n',
                                                  asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(read)) co_return;
      // Counts the bytes up to and including the newline, 41 for the ping line. The buffer may
      // already hold more than that, so only these are echoed and erased.
      const size_t n = std::get<1>(read);
      auto written = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(written)) co_return;
      buffer.erase(0, n);
    }
  }

  asio::io_context io;
  std::unique_ptr<tq::mcp::McpEndpoint> mcp;
  fs::path echo_path;
  std::unique_ptr<asio::local::stream_protocol::acceptor> echo_acceptor;
  std::vector<std::thread> threads;
};

Servers& servers() {
  // A function-local static is built once even when 32 benchmark threads arrive together. Deleting
  // it would destroy joinable threads, which ends the process through std::terminate.
  static Servers* s = new Servers();  // lives for the whole run
  return *s;
}

// A blocking client with one request in flight. Its io_context is never run, since only
// synchronous calls are used; errors throw.
class Client {
 public:
  explicit Client(const fs::path& path) : socket_(io_) {
    socket_.connect(asio::local::stream_protocol::endpoint(path.string()));
  }
  void round_trip(const std::string& line) {
    asio::write(socket_, asio::buffer(line));
    const size_t n = asio::read_until(socket_, asio::dynamic_buffer(buffer_), '\n');
    buffer_.erase(0, n);
  }

 private:
  asio::io_context io_;
  Socket socket_;
  std::string buffer_;
};

// Guards the samples that all benchmark threads of a run pool together.
std::mutex g_mutex;
std::vector<double> g_latencies_us;

enum class Peer { kMcpPing, kPlainEcho };

// Runs once on every benchmark thread, each with its own connection, so the thread count is the
// connection count.
void RoundTrips(benchmark::State& state, Peer peer) {
  Servers& s = servers();
  // The library may call this several times with growing iteration counts, so earlier samples are
  // dropped. The timed loop starts only when all threads reach it, so nothing is added before the
  // clear.
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_mutex);
    g_latencies_us.clear();
  }
  const fs::path path = peer == Peer::kMcpPing ? s.mcp->path() : s.echo_path;
  Client client(path);
  if (peer == Peer::kMcpPing) {
    // The handshake's reply is read here, outside the timed loop, so the first sample is already a
    // ping.
    client.round_trip(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})" "\n");
  }
  // The same bytes both ways: a ping request line.
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
  // Kept per thread so that no lock is taken between round trips.
  std::vector<double> mine;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    client.round_trip(line);
    mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  {
    std::lock_guard lock(g_mutex);
    g_latencies_us.insert(g_latencies_us.end(), mine.begin(), mine.end());
  }
  // Every thread has added its samples once the slowest leaves the loop;
  // the percentile is read after a short settle so all threads report it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double p99 = 0;
  {
    std::lock_guard lock(g_mutex);
    std::vector<double> all = g_latencies_us;
    if (!all.empty()) {
      // With 1000 samples the rank is 990, the 991st smallest; with one sample it is 0. The min
      // keeps it inside the vector.
      const size_t rank = std::min(all.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(all.size())));
      std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(rank), all.end());
      p99 = all[rank];
    }
  }
  // Counters are summed over threads by default; averaging gives the shared percentile back
  // instead of 32 times it.
  state.counters["p99_us"] = benchmark::Counter(p99, benchmark::Counter::kAvgThreads);
}

void BM_McpPing(benchmark::State& state) { RoundTrips(state, Peer::kMcpPing); }
void BM_PlainEcho(benchmark::State& state) { RoundTrips(state, Peer::kPlainEcho); }

// Client threads mostly sit blocked on the socket, so wall time is measured rather than their CPU
// time.
BENCHMARK(BM_McpPing)->Threads(1)->Threads(32)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PlainEcho)->Threads(1)->Threads(32)->UseRealTime()->MinTime(1.0);

// The console's rows, with each run's rate kept by name for the ratio.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(OO_Tabular) {}
  // Prints first, then records; a later run with the same name replaces the earlier rate.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tq::bench::print_machine();
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* threads : {"threads:1", "threads:32"}) {
    // Must match the name the library builds from the MinTime, UseRealTime and Threads settings
    // above; otherwise the lookups miss and no ratio is printed.
    const std::string suffix = std::string("/min_time:1.000/real_time/") + threads;
    const auto ping = reporter.rates.find("BM_McpPing" + suffix);
    const auto echo = reporter.rates.find("BM_PlainEcho" + suffix);
    // A command-line filter can leave out either side, and then there is no ratio to print.
    if (ping == reporter.rates.end() || echo == reporter.rates.end() || echo->second <= 0) continue;
    std::printf("ping / echo at %s: %.2fx (%.0f against %.0f round trips/s)\n", threads, ping->second / echo->second,
                ping->second, echo->second);
  }
  tq::bench::print_machine();
  return 0;
}
