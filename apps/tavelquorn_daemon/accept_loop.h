// The daemon's accept loop on the program's main thread: each turn takes the
// first ready event in a fixed order (the shutdown signal, a finished
// connection task, a new client, the 30-second tick, the hourly tick), acts
// on it and turns again, until the shutdown signal leads into the orderly
// shutdown, which ends the process.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "daemon_state.h"

namespace tq::daemon_app {

inline constexpr size_t kConnectionCap = 32;

boost::asio::awaitable<void> run_accept_loop(DaemonState& state);

}  // namespace tq::daemon_app
