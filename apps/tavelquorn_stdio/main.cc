// tavelquorn_stdio: the command that AI clients' MCP configurations start.
// It reaches the daemon of the store folder, starting one when none serves
// it (under the store's spawn lock, as every starting client does), sends
// the local preamble (the partition, the client program behind it and the client
// token, all from its environment), then copies standard input to the
// daemon and the daemon's answers to standard output until either side
// closes. With nothing on standard input it thus makes sure a daemon
// serves the store and exits 0, which the admin tool's restart relies on.
// It never writes what it forwards to its log.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"
#include "base/settings.h"
#include "base/text.h"
#include "daemon_client/daemon_client.h"
#include "local_state/well_known_paths.h"
#include "mcp/preamble.h"
#include "platform/child_process.h"
#include "platform/identity.h"
#include "platform/store_naming.h"
#include "platform/user_folders.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// How long a client waits for a daemon it had to start.
constexpr auto kDaemonStartLimit = std::chrono::seconds(30);

std::optional<std::string> non_empty_setting(const char* name) {
  auto value = tq::base::env_text_now(name);
  if (!value) return std::nullopt;
  std::string trimmed(tq::base::trim_unicode_space(*value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The AI client that started us: our parent's program.
std::optional<std::string> client_program() {
  auto path = tq::platform::parent_program_path();
  if (!path) return std::nullopt;
  return path->string();
}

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

// On a new computer the first AI client to start us comes before any daemon
// has made the default data folder; it is made here (private, as the
// daemon makes it) so that the daemon we start can create the store in it.
// A folder named by TAVELQUORN_DIR or a client configuration is never
// made: a mistyped name must not quietly become a new, empty store.
void make_default_data_folder(const fs::path& store) {
  const std::optional<fs::path> fallback = tq::daemon::default_data_dir();
  if (!fallback || *fallback != store) return;
  std::error_code ec;
  if (fs::exists(store, ec) || ec) return;
  fs::create_directories(store.parent_path(), ec);
  if (ec) return;
  (void)tq::platform::ensure_private_dir(store);
}

}  // namespace

int main(int argc, char**) {
  tq::base::set_log_tag("tavelquorn_stdio");
  if (argc > 1) {
    tq::base::log_line("tavelquorn_stdio takes no arguments; it is configured by TAVELQUORN_DIR, "
                       "TAVELQUORN_PARTITION and TAVELQUORN_CLIENT_TOKEN.");
    return 2;
  }
  tq::platform::ignore_sigpipe();
  std::ios::sync_with_stdio(false);

  const fs::path store = tq::daemon::data_dir();
  make_default_data_folder(store);
  auto canonical = tq::platform::canonical_path(store);
  if (!canonical.ok()) {
    tq::base::log_line("no TavelQuorn store at {}: {}; next: start TavelQuorn once, or set TAVELQUORN_DIR to the store "
                       "folder",
                       store.string(), canonical.error().message);
    return 1;
  }
  auto fd = tq::daemon_client::ensure_store_daemon(canonical.value(), kDaemonStartLimit);
  if (!fd.ok()) {
    // One log line per line of the message: the daemon's own words after
    // its stderr log's name read as they were written.
    std::istringstream lines(fd.error());
    std::string line;
    std::getline(lines, line);
    tq::base::log_line("couldn't reach or start the TavelQuorn daemon for {}: {}", canonical.value().string(), line);
    while (std::getline(lines, line)) tq::base::log_line("{}", line);
    return 1;
  }

  asio::io_context io;
  asio::local::stream_protocol::socket socket(io);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd.value().release(), ec);
  if (ec) {
    tq::base::log_line("couldn't use the daemon's connection: {}", ec.message());
    return 1;
  }

  const std::string preamble =
      tq::mcp::local_preamble_line(non_empty_setting("TAVELQUORN_PARTITION"),
                                   non_empty_setting("TAVELQUORN_CLIENT_TOKEN"), client_program()) +
      "\n";
  asio::write(socket, asio::buffer(preamble), ec);
  if (ec) {
    tq::base::log_line("the daemon closed the connection: {}", ec.message());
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
