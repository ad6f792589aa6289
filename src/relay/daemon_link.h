// The relay client's end of the daemon's pipe in the remote role: the relay
// secret that the running daemon wrote into its runtime folder, the role
// line that presents it, and the opening of one connection with its probe
// (a daemon that refuses the secret or the program closes the connection
// without a word; an accepted one stays silent until the first request).
// The secret is held only for the one role line and is in no message.
// Touches the store's runtime folder (relay_role.secret, and through the
// daemon client spawn.lock) and the daemon's socket.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/result.h"
#include "relay/relay_clock.h"

namespace tq::relay {

inline constexpr std::string_view kRelaySecretEmpty =
    "the relay secret file is empty; restart TavelQuorn to issue a new one";

struct SecretReadError {
  bool not_found = false;
  std::string text;
};

// relay_role.secret of the runtime folder, white space trimmed at both
// ends; read with a cap and never through a link.
Result<std::string, SecretReadError> read_relay_secret(const std::filesystem::path& runtime_folder);

// {"tavelquorn_role":"remote","relay_secret":S} and a line feed.
std::string remote_role_line(std::string_view secret);

using DaemonPipe = boost::asio::local::stream_protocol::socket;

struct DaemonLinkError {
  // The daemon closed the connection right after the role line: the one
  // case worth a second attempt with the secret read afresh.
  bool aborted = false;
  std::string text;
};

struct DaemonLinkOptions {
  std::filesystem::path data_folder;  // canonical
  RelayClock* clock = &steady_relay_clock();
  // Where the daemon start (which blocks) runs.
  std::shared_ptr<boost::asio::thread_pool> blocking;
  std::chrono::milliseconds start_limit{30'000};
  std::chrono::milliseconds secret_retry{100};
  int secret_retries = 20;
  std::chrono::milliseconds probe{150};
};

// Reaches (or starts) the store's daemon, presents the role line and waits
// out the probe; the connection comes back with nothing read from it.
boost::asio::awaitable<Result<std::unique_ptr<DaemonPipe>, DaemonLinkError>> connect_daemon_remote(
    const DaemonLinkOptions& options);

}  // namespace tq::relay
