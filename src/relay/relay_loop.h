// The relay client's reconnect loop: one relay connection at a time, the
// status file's state around each, and the waits between them (a growing
// delay of 1 s doubling to 30 s for failures, 60 s when a person must sign
// in, none after a connection that ended cleanly). A connection that the
// relay ends cleanly but almost at once counts as a failure for the delay,
// so a relay that accepts and hangs up cannot drive a hot reconnect loop.
// Also the program's start-up (address, data folder, identity) and its two
// settings. Touches the data folder's files through relay_identity and
// relay_status, and reads the account folder for the mode.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "relay/relay_clock.h"
#include "relay/relay_session.h"

namespace tq::relay {

inline constexpr std::chrono::milliseconds kFirstRetryDelay{1'000};
inline constexpr std::chrono::milliseconds kLongestRetryDelay{30'000};
inline constexpr std::chrono::milliseconds kNeedsPersonWait{60'000};
// A clean end sooner than this after the relay accepted counts as a failure
// for the delay.
inline constexpr std::chrono::milliseconds kShortestSession{10'000};

// TAVELQUORN_RELAY_URL, or the text that names an example address.
Result<std::string, std::string> relay_url_from_env();

// "device" in any letter case forces Device; otherwise Account when the
// account folder names a signed-in account, else Device.
RelayAuthMode relay_auth_mode(const std::filesystem::path& account_folder);

struct RelayLoopHooks {
  RelayClock* clock = &steady_relay_clock();
  std::function<RelayAuthMode()> auth_mode;
  std::function<boost::asio::awaitable<DialOutcome>(RelayAuthMode)> dial;
};

// Never returns.
boost::asio::awaitable<void> relay_reconnect_loop(const RelayLoopHooks& hooks);

struct RelayStart {
  std::string address;
  std::filesystem::path data_folder;
  RelayIdentity identity;
};

// Steps 1 to 4 of the start: the address, the data folder, the identity and
// its "device id" line; the failure text ends the program.
Result<RelayStart, std::string> start_relay_client(const std::filesystem::path& store_folder);

}  // namespace tq::relay
