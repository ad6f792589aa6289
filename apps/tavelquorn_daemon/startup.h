// The daemon's start-up, strictly in order: settings, data folder and
// embedding model, the exit ledger's start-up marker and the early console
// guard, the embedder (in a worker or in this process), the store, the
// query worker, the ranking models, the runtime folder and relay secret, the
// endpoint, the ledger's running mark, and the background services. An
// error ends the start with its message (and a cleared start-up marker).
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "daemon_state.h"

namespace tq::daemon_app {

Result<std::unique_ptr<DaemonState>, std::string> start_daemon(boost::asio::io_context& runtime,
                                                               std::shared_ptr<boost::asio::thread_pool> pool);

}  // namespace tq::daemon_app
