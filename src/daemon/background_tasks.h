// The daemon's long-lived tasks beside its accept loop, as coroutines on the
// runtime: the daily encrypted backup, the store reopen after a write
// failure, the Ctrl+C and console tasks that turn those signals into an
// orderly shutdown, and the early guards that, before the orderly path
// exists, turn the same signals into a clean immediate exit. Their lines
// begin "[tavelquorn-daemon] " and are always written. Store work runs on
// the blocking pool, never on a runtime thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "daemon/shutdown_signal.h"
#include "engine/blocking_sections.h"
#include "engine/shared_store.h"

namespace tq::daemon {

struct DailyBackupSchedule {
  std::chrono::seconds first_wake{600};
  std::chrono::seconds interval{1800};
};

// Wakes after `first_wake`, checks the backup folder's location once (a bad
// one turns the backup off for this run), then every `interval` makes a
// snapshot when the last one is a day old.
boost::asio::awaitable<void> daily_backup_task(std::filesystem::path store_dir,
                                               std::shared_ptr<engine::SharedStore> shared,
                                               std::shared_ptr<boost::asio::thread_pool> pool,
                                               DailyBackupSchedule schedule = {});

// The line a finished daily run writes (after "[tavelquorn-daemon] ").
std::string daily_backup_outcome_text(const Result<engine::DailyBackupDone, std::string>& outcome);

// The message a reopen outcome gives (after "[tavelquorn-daemon] "); none
// for the outcomes that say nothing.
std::optional<std::string> reopen_message(const EngineResult<engine::ReopenOutcome>& outcome);

// Every `interval` (first at once): when a failed write poisoned the store,
// reopens it, saying each distinct outcome once per episode.
boost::asio::awaitable<void> store_reopen_task(std::shared_ptr<engine::SharedStore> shared,
                                               std::shared_ptr<boost::asio::thread_pool> pool,
                                               std::chrono::seconds interval = std::chrono::seconds(10));

// On the first Ctrl+C (SIGINT), respectively the first console close or
// shutdown event (SIGHUP, SIGTERM): a clean exit is marked in the exit
// ledger, then the signal fires. The signals are installed by the call,
// before the task is spawned.
boost::asio::awaitable<void> ctrl_c_shutdown_task(const boost::asio::any_io_executor& executor,
                                                  std::shared_ptr<ShutdownSignal> signal);
boost::asio::awaitable<void> console_shutdown_task(const boost::asio::any_io_executor& executor,
                                                   std::shared_ptr<ShutdownSignal> signal);

// Until `handover` is set, any of those signals marks a clean exit and ends
// the process with code 0; afterwards they are ignored here.
void spawn_console_exit_guard(boost::asio::any_io_executor executor, std::shared_ptr<std::atomic<bool>> handover);

}  // namespace tq::daemon
