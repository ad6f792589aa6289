/*
 * Ends the daemon in bounded steps and never returns to its caller. It first tells the background
 * work to stop, then raises the maintenance marker, drains connections, waits for compaction, and
 * makes the last store writes under the store's write lock. Most steps log a failure and carry on,
 * because the process must end either way. The final exit skips destructors, so whatever has to
 * reach the disk is written explicitly before it.
 */
#include "shutdown.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/settings.h"
#include "local_state/daemon_log.h"
#include "daemon/exit_ledger.h"
#include "local_state/runtime_folder.h"
#include "sync/sync_store.h"

namespace tq::daemon_app {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using daemon::diag_line;

// Each wait has its own allowance. With the watcher and sync bounds below, and the spawn lock
// asked for twice, they add up to 2 + 5 + 5 + 5 + 20 + 5 + 5 = 47 seconds, not counting the writes
// themselves.
constexpr std::chrono::seconds kSpawnLockBound{5};
constexpr std::chrono::seconds kDrainBound{5};
constexpr std::chrono::seconds kPassBound{20};
constexpr std::chrono::seconds kStoreLockBound{5};
// The watcher ends after the file it is on; one still busy then ends with
// the process.
constexpr std::chrono::seconds kWatcherBound{2};
// The sync thread stops at its next step; one inside a request to the
// account service is left to end with the process.
constexpr std::chrono::seconds kSyncBound{5};

// The store's write side within the bound, tried every 50 ms.
std::optional<engine::HeldStoreGuard> lock_store_within(engine::SharedStore& shared, std::chrono::seconds bound) {
  // The lock is tried before the deadline is looked at, so even a zero bound gets one try. Five
  // seconds allow about 100 tries. The sleep blocks the calling thread, so nothing else runs on
  // the loop meanwhile.
  const Clock::time_point deadline = Clock::now() + bound;
  for (;;) {
    engine::StoreWriteGuard guard = shared.try_lock_store();
    if (guard) return shared.hold_as(std::move(guard), engine::HolderKind::admin());
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The process ends without destroying the store, so its sync state is
// closed here: left open, the next start would take the stop for a crash
// and journal the whole store again.
void final_store_writes(DaemonState& s, engine::Store& store, bool pass_left_running) {
  // A failure here is only logged, so the placement statistics below still get their chance.
  if (auto closed = sync::close_sync_state_locked(store); !closed.ok())
    diag_line(s.diagnostics, "failed to save the sync state at shutdown: " + closed.error().to_string());
  if (auto saved = store.save_placement_stats(); !saved.ok())
    diag_line(s.diagnostics, "failed to write placement snapshot at shutdown: " + saved.error().text());
  // A compaction pass that is still running rules out the checkpoint, but not the two writes
  // above.
  if (pass_left_running ||
      daemon::checkpoint_switched_off(base::env_text_now("TAVELQUORN_CHECKPOINT_EVERY_MB")))
    return;
  // An attempt that was neither written nor failed is passed over without a log line.
  const daemon::CheckpointAttempt checkpoint = daemon::checkpoint_when_due(store, kShutdownCheckpointBytes);
  if (checkpoint.kind == daemon::CheckpointAttempt::Kind::kWritten) {
    diag_line(s.diagnostics, "checkpoint at shutdown: id=" + std::to_string(checkpoint.id));
  } else if (checkpoint.kind == daemon::CheckpointAttempt::Kind::kFailed) {
    diag_line(s.diagnostics, "shutdown checkpoint failed: " + checkpoint.error);
  }
}

}  // namespace

// The references are used across suspensions, so the state, the tasks, the timer and the flag must
// outlive this coroutine.
asio::awaitable<void> shutdown_daemon(DaemonState& s, ConnectionTasks& tasks, asio::steady_timer& wake, bool& woken) {
  s.mapping_warmup_stop->store(true);
  s.compaction->request_stop();
  s.listener.reset();
  if (s.connector_watch) s.connector_watch->stop(kWatcherBound);
  if (s.sync && !s.sync->stop_and_join(kSyncBound)) {
    diag_line(s.diagnostics, "sync thread still busy after " + daemon::compact_duration(kSyncBound) +
                                 "; exiting without waiting for it");
  }

  // Kept in an optional because the stop goes ahead without a marker too; the end of the function
  // takes down only a marker that was put up.
  std::optional<daemon::MaintenanceGuard> stop_marker;
  auto begun = daemon::begin_maintenance(s.runtime_dir, s.spawn_lock_path, "stop", Clock::now() + kSpawnLockBound);
  if (begun.ok()) {
    stop_marker.emplace(std::move(begun).value());
  } else {
    diag_line(s.diagnostics, "could not begin the maintenance marker for this stop (" + begun.error().message() +
                                 "); proceeding without it");
  }

  diag_line(s.diagnostics, "draining " + std::to_string(tasks.running()) + " in-flight connection(s)");
  const Clock::time_point drain_deadline = Clock::now() + kDrainBound;
  while (tasks.running() > 0 && Clock::now() < drain_deadline) {
    // An ended task was collected, so the count is checked again at once. Only when there is
    // nothing to collect does the coroutine sleep.
    if (tasks.take_ended()) continue;
    woken = false;
    wake.expires_at(drain_deadline);
    // With as_tuple a cancelled timer gives back an error value and does not throw, so cutting the
    // wait short just sends the loop round again.
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (tasks.running() > 0) {
    diag_line(s.diagnostics, std::to_string(tasks.running()) +
                                 " connection(s) did not finish within the drain bound; exiting anyway");
    tasks.cancel_all();
  }

  s.mapping_warmup_stop->store(true);
  s.compaction->request_stop();
  const bool pass_left_running = !s.compaction->wait_for_running_pass(kPassBound);
  if (pass_left_running) {
    daemon::log_line("compaction pass still running after " + daemon::compact_duration(kPassBound) +
                     "; exiting without waiting for it (the next start recovers from disk)");
  }

  // A pass that is still running may have the store locked, so that branch tries for a limited
  // time. The other branch takes the store with a plain blocking wait.
  if (pass_left_running) {
    if (std::optional<engine::HeldStoreGuard> held = lock_store_within(*s.store, kStoreLockBound)) {
      final_store_writes(s, held->store(), true);
    } else {
      // Without the guard final_store_writes does not run at all, so the sync state is not closed
      // either.
      diag_line(s.diagnostics, "store still locked at shutdown; skipping the placement snapshot");
    }
  } else {
    engine::HeldStoreGuard held = s.store->blocking_write_as(engine::HolderKind::admin());
    final_store_writes(s, held.store(), false);
  }

  if (stop_marker) {
    auto ended = daemon::end_maintenance(std::move(*stop_marker), s.spawn_lock_path, Clock::now() + kSpawnLockBound);
    if (!ended.ok()) diag_line(s.diagnostics, "failed to remove maintenance marker: " + ended.error().message);
  }
  // Marked after the store writes, so a process that dies during them is not recorded as having
  // ended cleanly.
  daemon::ledger_mark_clean_exit();
  diag_line(s.diagnostics, "shutdown complete; exiting");
  // _Exit flushes no streams and runs no destructors or exit handlers, so buffered output is
  // pushed out by hand. It also means that threads still running are not waited for.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace tq::daemon_app
