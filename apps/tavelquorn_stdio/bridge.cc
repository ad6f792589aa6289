#include "bridge.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"
#include "local_state/well_known_paths.h"
#include "store_connection.h"

namespace tq::stdio {
namespace {

namespace asio = boost::asio;

// How long a client waits for a daemon it had to start.
constexpr auto kDaemonStartLimit = std::chrono::seconds(30);

// Standard input to the daemon, line by line; at its end the daemon is told
// that nothing more will come, and still answers what it was asked.
void copy_input(asio::local::stream_protocol::socket& socket) {
  std::string line;
  boost::system::error_code ec;
  while (std::getline(std::cin, line)) {
    if (!std::cin.eof()) line += '\n';
    asio::write(socket, asio::buffer(line), ec);
    if (ec) return;
  }
  socket.shutdown(asio::local::stream_protocol::socket::shutdown_send, ec);
}

}  // namespace

int run_bridge() {
  // Started by an AI client from its entry, the bridge serves the store of
  // the environment the entry gives it.
  auto fd = connect_store_daemon(kDaemonStartLimit, daemon::shell_data_dir());
  if (!fd.ok()) {
    // One log line per line of the message: the daemon's own words after
    // its stderr log's name read as they were written.
    std::istringstream lines(fd.error());
    std::string line;
    while (std::getline(lines, line)) base::log_line("{}", line);
    return 1;
  }

  asio::io_context io;
  asio::local::stream_protocol::socket socket(io);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd.value().release(), ec);
  if (ec) {
    base::log_line("couldn't use the daemon's connection: {}", ec.message());
    return 1;
  }

  const std::string preamble = local_preamble(Speaker::kStartingClient);
  asio::write(socket, asio::buffer(preamble), ec);
  if (ec) {
    base::log_line("the daemon closed the connection: {}", ec.message());
    return 1;
  }

  std::thread input(copy_input, std::ref(socket));
  input.detach();

  char buffer[64 * 1024];
  for (;;) {
    const size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (n > 0) {
      if (std::fwrite(buffer, 1, n, stdout) != n || std::fflush(stdout) != 0) break;
    }
    if (ec) break;
  }
  std::fflush(stdout);
  // The input thread may still wait on standard input; nothing is left to do.
  std::_Exit(0);
}

}  // namespace tq::stdio
