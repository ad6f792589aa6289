// tavelquorn_relay_client: lets an assistant that runs elsewhere reach this
// computer's memory through the relay service. Its only argument is --help
// (or -h), which prints its usage; any other gets the usage and exit code 2
// before anything starts. It has no configuration file: TAVELQUORN_RELAY_URL
// names the relay (read once), TAVELQUORN_RELAY_AUTH may force the device
// credentials (read before every dial). It runs until it is ended from outside; the tray follows it through
// its standard error lines. Its program file must keep this name: the
// daemon admits the remote role only from it.
#include <cstdio>
#include <iostream>
#include <exception>
#include <memory>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/text.h"
#include "base/usage_refusal.h"
#include "local_state/well_known_paths.h"
#include "platform/child_process.h"
#include "relay/relay_loop.h"
#include "relay/relay_status.h"

namespace {

namespace asio = boost::asio;

// The ticket request and the daemon start block; they run here.
constexpr int kBlockingThreads = 2;

constexpr char kUsage[] =
    R"(Usage: TAVELQUORN_RELAY_URL=wss://<relay>/device tavelquorn_relay_client

Keeps a connection to the TavelQuorn relay service open, reconnecting when it
drops, so that an assistant running elsewhere can reach this computer's
memory. The TavelQuorn tray starts it when the relay is turned on; it runs
until it is stopped. It takes no arguments.

Settings come from the environment:
  TAVELQUORN_RELAY_URL   the relay's device address (required)
  TAVELQUORN_DIR         the store folder (default: TavelQuorn's data folder)

Status lines go to standard error.
)";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 1) return tq::base::refuse_usage(std::cerr, kUsage, tq::base::unrecognized_argument(argv[1]),
                                              tq::base::kUsageExitCode);
  tq::platform::ignore_sigpipe();
  auto started = tq::relay::start_relay_client(tq::daemon::shell_data_dir());
  if (!started.ok()) {
    const std::string line = "Error: " + tq::base::debug_quoted(started.error()) + "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
  }
  const tq::relay::RelayStart start = std::move(started).value();
  tq::relay::create_relay_status(start.data_folder);
  std::jthread heartbeat = tq::relay::relay_status_heartbeat();

  std::unique_ptr<asio::io_context> io;
  std::shared_ptr<asio::thread_pool> blocking;
  try {
    io = std::make_unique<asio::io_context>(1);
    blocking = std::make_shared<asio::thread_pool>(kBlockingThreads);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }

  tq::relay::RelaySettings settings;
  settings.data_folder = start.data_folder;
  settings.account_folder = tq::daemon::account_dir();
  settings.blocking = blocking;
  tq::relay::RelayLoopHooks hooks;
  hooks.auth_mode = [&settings] { return tq::relay::relay_auth_mode(settings.account_folder); };
  hooks.dial = [&settings, &start](tq::relay::RelayAuthMode mode) {
    return tq::relay::dial_relay(settings, start.address, start.identity, mode);
  };
  // One task: the loop and its one connection at a time.
  asio::co_spawn(*io, tq::relay::relay_reconnect_loop(hooks), asio::detached);
  io->run();
  return 1;
}
