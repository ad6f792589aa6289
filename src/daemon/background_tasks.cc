/*
 * Runs the daemon's periodic store work and its signal handling as Asio coroutines. The backup and
 * reopen loops sleep on a steady timer, pass blocking work to a thread pool through on_pool, and
 * turn its result or exception into a log line, so a failed run does not end the loop. The
 * shutdown tasks wait for a signal, mark the exit ledger and fire the shared ShutdownSignal. The
 * exit guard covers the same signals until the handover flag is set, so the shutdown tasks must be
 * created before that, or a signal in between would stop nothing.
 */
#include "daemon/background_tasks.h"

#include <signal.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/time.h"
#include "local_state/daemon_log.h"
#include "daemon/exit_ledger.h"
#include "local_state/housekeeping_files.h"
#include "records/daemon_state.h"

namespace tq::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // as_tuple returns a timer error as a value instead of throwing it. A zero or negative duration
  // has already expired, so the wait ends at once.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Runs `fn` on the blocking pool and resumes here with its result, or with
// the exception that ended it. `fn` must outlive the wait.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(const std::shared_ptr<asio::thread_pool>& pool, F& fn) {
  using R = std::invoke_result_t<F&>;
  // The optional gives co_spawn a result it can default-construct when fn throws, even if R has no
  // default constructor.
  auto work = [&fn]() -> asio::awaitable<std::optional<R>> { co_return std::optional<R>(fn()); };
  std::optional<R> out = co_await asio::co_spawn(pool->get_executor(), work, asio::use_awaitable);
  co_return std::move(*out);
}

asio::awaitable<bool> store_poisoned(engine::SharedStore& shared) {
  auto [ec, guard] = co_await shared.lock(asio::as_tuple(asio::use_awaitable));
  // A lock that cannot be taken counts as not poisoned, so the reopen loop simply asks again at
  // its next tick.
  if (ec || !guard) co_return false;
  co_return guard->poisoned();
}

// Installed on the caller's thread, before the early guard stands down, so
// that no signal falls between the two and is lost; none when a signal
// cannot be installed (its line written).
std::unique_ptr<asio::signal_set> install_signals(const asio::any_io_executor& executor, std::vector<int> numbers) {
  auto signals = std::make_unique<asio::signal_set>(executor);
  for (int number : numbers) {
    boost::system::error_code ec;
    signals->add(number, ec);
    if (ec) {
      task_line(std::string(number == SIGINT ? "failed to install Ctrl+C handler: "
                                             : number == SIGHUP ? "failed to install console close handler: "
                                                                : "failed to install console shutdown handler: ") +
                ec.message());
      // Dropping the set also removes the signals already added: if SIGHUP succeeds and SIGTERM
      // fails, this set handles neither.
      return nullptr;
    }
  }
  return signals;
}

asio::awaitable<void> wait_for_signals(std::shared_ptr<ShutdownSignal> shutdown,
                                       std::unique_ptr<asio::signal_set> signals) {
  if (!signals) co_return;
  auto [ec, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // The mark comes before the signal fires, so it is made before anything woken by the shutdown
  // can run.
  ledger_mark_clean_exit();
  shutdown->fire();
}

constexpr int kConsoleSignals[] = {SIGINT, SIGHUP, SIGTERM};

asio::awaitable<void> exit_guard(std::shared_ptr<std::atomic<bool>> handover) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  for (int number : kConsoleSignals) {
    boost::system::error_code ec;
    signals.add(number, ec);
    if (ec) co_return;
  }
  for (;;) {
    auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Asio delivers a signal to every set registered for it, so after the handover the shutdown
    // tasks' own sets receive it too and this one just waits again.
    if (handover->load()) continue;
    ledger_mark_clean_exit();
    // _Exit runs no destructors or atexit handlers, so the ledger has to be marked before it.
    std::_Exit(0);
  }
}

}  // namespace

std::string daily_backup_outcome_text(const Result<engine::DailyBackupDone, std::string>& outcome) {
  if (!outcome.ok()) return "daily backup skipped: " + outcome.error();
  return "daily backup " + outcome.value().snapshot_id + " written (" + std::to_string(outcome.value().bytes_written) +
         " bytes new)";
}

asio::awaitable<void> daily_backup_task(std::filesystem::path store_dir, std::shared_ptr<engine::SharedStore> shared,
                                        std::shared_ptr<asio::thread_pool> pool, DailyBackupSchedule schedule) {
  co_await sleep_for(schedule.first_wake);
  const std::filesystem::path folder = backup_dir(store_dir);
  if (std::optional<std::string> refused = check_backup_location(folder, store_dir)) {
    task_line("daily backup off: " + *refused);
    co_return;
  }
  for (;;) {
    const auto tick = std::chrono::steady_clock::now();
    // The last backup is read from the folder again at each tick, so a run that recorded none is
    // tried again at the next one.
    if (records::daily_backup_due(records::read_last_backup(folder), base::now_unix_ms())) {
      // on_pool keeps only a reference to run, which stays alive in this coroutine's frame until
      // the wait is over.
      auto run = [&] { return engine::daily_backup_section(folder, *shared, prepare_backup_dir); };
      std::string line;
      try {
        line = daily_backup_outcome_text(co_await on_pool(pool, run));
      } catch (...) {
        line = "daily backup task failed: " + fault_description(std::current_exception());
      }
      task_line(line);
    }
    // The time the run took is taken off the sleep: with an interval of 1800 s, a run of 100 s
    // leaves 1700 s. A run longer than the interval gives a negative duration, and the next tick
    // follows at once.
    co_await sleep_for(tick + schedule.interval - std::chrono::steady_clock::now());
  }
}

std::optional<std::string> reopen_message(const EngineResult<engine::ReopenOutcome>& outcome) {
  if (!outcome.ok()) return "store reopen after a write failure failed: " + outcome.error().to_string();
  switch (outcome.value().kind) {
    case engine::ReopenOutcome::Kind::StillRefusesWrites:
      return "store still refuses saves: the data directory refuses writes (" + outcome.value().write_error + ")";
    case engine::ReopenOutcome::Kind::GaveUp:
      return std::string("store reopen gave up after repeated failures; restart TavelQuorn");
    case engine::ReopenOutcome::Kind::Reopened:
      return std::string("store reopened after a write failure; saves accepted again");
    case engine::ReopenOutcome::Kind::NotPoisoned:
    case engine::ReopenOutcome::Kind::CompactionRunning:
      // These outcomes write no line and leave the caller's last message as it was.
      break;
  }
  return std::nullopt;
}

asio::awaitable<void> store_reopen_task(std::shared_ptr<engine::SharedStore> shared,
                                        std::shared_ptr<asio::thread_pool> pool, std::chrono::seconds interval) {
  std::string last_message;
  for (;;) {
    const auto tick = std::chrono::steady_clock::now();
    if (co_await store_poisoned(*shared)) {
      auto run = [&] { return engine::reopen_section(*shared); };
      std::optional<std::string> message;
      try {
        message = reopen_message(co_await on_pool(pool, run));
      } catch (...) {
        message = "store reopen task failed: " + fault_description(std::current_exception());
      }
      if (message) {
        // A store that fails the same way at each tick is reported once; a different message is
        // written at once and becomes the one compared against.
        if (*message != last_message) task_line(*message);
        last_message = *message;
        // A store that takes writes again starts a new episode: its next
        // failure is reported afresh.
        if (!co_await store_poisoned(*shared)) last_message.clear();
      }
    }
    co_await sleep_for(tick + interval - std::chrono::steady_clock::now());
  }
}

asio::awaitable<void> ctrl_c_shutdown_task(const asio::any_io_executor& executor,
                                           std::shared_ptr<ShutdownSignal> signal) {
  // This is a plain function, not a coroutine: install_signals runs during the call, while the
  // body of wait_for_signals starts only once the returned awaitable is run.
  return wait_for_signals(std::move(signal), install_signals(executor, {SIGINT}));
}

asio::awaitable<void> console_shutdown_task(const asio::any_io_executor& executor,
                                            std::shared_ptr<ShutdownSignal> signal) {
  return wait_for_signals(std::move(signal), install_signals(executor, {SIGHUP, SIGTERM}));
}

void spawn_console_exit_guard(asio::any_io_executor executor, std::shared_ptr<std::atomic<bool>> handover) {
  // Here the signals are added inside the coroutine, so the guard takes effect only once the
  // executor runs it.
  asio::co_spawn(executor, exit_guard(std::move(handover)), asio::detached);
}

}  // namespace tq::daemon
