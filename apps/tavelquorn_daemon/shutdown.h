// The orderly shutdown, on the loop's thread, in a fixed order: stop
// compaction, stop listening, put up the "stop" maintenance marker so that
// nobody starts a second daemon meanwhile, drain connections for at most 5
// seconds, give a running compaction pass 20 seconds, then with the store
// held write the placement statistics and a checkpoint when at least 1 MiB
// was written, take the marker down, mark the clean end in the exit ledger
// and end the process with code 0. No failure stops the exit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "connection_tasks.h"
#include "daemon_state.h"

namespace tq::daemon_app {

inline constexpr uint64_t kShutdownCheckpointBytes = 1'048'576;

boost::asio::awaitable<void> shutdown_daemon(DaemonState& state, ConnectionTasks& tasks,
                                             boost::asio::steady_timer& wake, bool& woken);

}  // namespace tq::daemon_app
