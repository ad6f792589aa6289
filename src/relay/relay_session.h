// One relay connection from its credentials to its end (dial_relay), its
// waiting stage until the first MCP message, and the bridge that then joins
// the relay to the daemon's pipe in the remote role with its two pumps. The
// outcome goes back to the reconnect loop: a clean end (with how long the
// connection was up) or one failure text. The tray follows the status lines
// of the relay accepting and of the first MCP message, which carry no
// outside text (a pairing code goes only into a line for the person).
// Touches the network, the account folder (for a ticket) and, through
// daemon_link, the daemon's socket.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "relay/daemon_link.h"
#include "relay/relay_channel.h"
#include "relay/relay_clock.h"
#include "relay/relay_identity.h"

namespace tq::relay {

enum class RelayAuthMode { kDevice, kAccount };
// "Device" or "Account".
std::string_view auth_mode_name(RelayAuthMode mode);

struct RelayTimings {
  std::chrono::milliseconds ping_period{25'000};
  // Resolve, connect, TLS and upgrade together; a relay that stalls any of
  // them must not hold the client for good.
  std::chrono::milliseconds connect_limit{30'000};
  // Nothing at all from the relay (not even a pong) for this long ends the
  // connection, checked at each ping.
  std::chrono::milliseconds idle_limit{60'000};
  std::chrono::milliseconds drain_grace{2'000};
  std::chrono::milliseconds daemon_retry{1'000};
};

struct RelaySettings {
  std::filesystem::path data_folder;  // canonical
  std::filesystem::path account_folder;
  RelayClock* clock = &steady_relay_clock();
  // The ticket request and the daemon start run here.
  std::shared_ptr<boost::asio::thread_pool> blocking;
  RelayTimings timings;
  // The daemon link's own limits (its folder, clock and pool are the above).
  DaemonLinkOptions daemon_link;
};

struct DialOutcome {
  // None for a clean end.
  std::optional<std::string> failure;
  // How long the connection was up, once the relay accepted the upgrade.
  std::optional<std::chrono::milliseconds> connected_for;
};

boost::asio::awaitable<DialOutcome> dial_relay(const RelaySettings& settings, std::string_view address,
                                               const RelayIdentity& identity, RelayAuthMode mode);

}  // namespace tq::relay
