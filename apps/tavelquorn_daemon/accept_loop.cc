/*
 * Admits clients, collects ended connection tasks and runs the timed work, all in one coroutine on
 * one thread. Each turn polls its sources without waiting, handles at most one event and starts
 * over, so earlier checks come round again before later ones get their chance. Only a turn that
 * finds nothing sleeps, until the next deadline, a readable listener or a wake-up. Admitted
 * sockets go to ConnectionTasks, which reports their ends through that same wake-up.
 */
#include "accept_loop.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection_tasks.h"
#include "local_state/daemon_log.h"
#include "daemon/exit_ledger.h"
#include "daemon/tick_schedule.h"
#include "platform/peer_identity.h"
#include "shutdown.h"
#include "ticks.h"

namespace tq::daemon_app {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using daemon::diag_line;

// Out of descriptors, the listener stays readable while every accept fails:
// it is left alone this long instead of being polled in a tight loop.
constexpr std::chrono::seconds kAcceptBackoff{1};

// One accept attempt without waiting: none when nobody waits to connect.
struct AcceptStep {
  // Set only after the peer check passed, and never together with `failure`; both empty means
  // there is nothing to do.
  std::optional<platform::UniqueFd> socket;
  ConnectionPeer peer;
  std::optional<std::string> failure;
  bool out_of_descriptors = false;
};

// Relies on run_accept_loop having made the listener non-blocking; otherwise an idle listener
// would hold up the whole loop here.
AcceptStep accept_one(platform::EndpointListener& listener) {
  AcceptStep step;
  auto accepted = listener.accept();
  if (!accepted.ok()) {
    const int code = accepted.error().code;
    // An empty queue, an interrupted call or a client that already hung up is no failure, so it is
    // not logged.
    if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == ECONNABORTED) return step;
    step.out_of_descriptors = code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
    step.failure = accepted.error().message;
    return step;
  }
  platform::UniqueFd socket = std::move(accepted).value();
  auto peer = platform::require_same_user_peer(socket.get());
  if (!peer.ok()) {
    step.failure = peer.error().code == EPERM
                       ? std::string("rejected a connection: peer SID did not match this daemon's own")
                       : "rejected a connection: peer-SID check failed: " + peer.error().message;
    return step;
  }
  // Cast only when positive: -1 would turn into 4294967295.
  if (peer.value().pid > 0) step.peer.pid = static_cast<uint32_t>(peer.value().pid);
  step.peer.exe = peer.value().exe_path;
  step.socket = std::move(socket);
  return step;
}

}  // namespace

asio::awaitable<void> run_accept_loop(DaemonState& s) {
  asio::any_io_executor loop = co_await asio::this_coro::executor;
  asio::io_context& loop_io = static_cast<asio::io_context&>(loop.context());

  // Wake-ups come as posts to this thread: a flag for the next check and a
  // cancelled wait for the one in progress, so none is lost.
  asio::steady_timer wake(loop);
  bool woken = false;
  auto wake_up = [&] {
    woken = true;
    wake.cancel();
  };
  s.shutdown_signal->set_waker([&loop, &wake_up] { asio::post(loop, wake_up); });
  ConnectionTasks tasks(loop_io, *s.runtime, *s.mount, wake_up);

  ::fcntl(s.listener->native_handle(), F_SETFL, ::fcntl(s.listener->native_handle(), F_GETFL) | O_NONBLOCK);
  // The stream descriptor closes what it is given, so it watches a duplicate and the listener
  // keeps its own descriptor.
  auto watch_fd = platform::duplicate_fd(s.listener->native_handle());
  asio::posix::stream_descriptor listening(loop, watch_fd.ok() ? watch_fd.value().release() : -1);

  daemon::TickSchedule ticks(Clock::now());
  std::optional<Clock::time_point> accept_paused_until;

  for (;;) {
    woken = false;
    if (s.shutdown_signal->fired()) break;

    // Ends are taken before new clients because running() counts a task until then: with 32
    // running and one end queued, this turn drops to 31 and the next can admit.
    if (std::optional<std::exception_ptr> ended = tasks.take_ended()) {
      if (*ended) {
        daemon::ledger_record_panic();
        diag_line(s.diagnostics, "a connection task panicked: " + daemon::fault_description(*ended));
      }
      continue;
    }

    if (accept_paused_until && Clock::now() >= *accept_paused_until) accept_paused_until.reset();
    if (!accept_paused_until) {
      AcceptStep step = accept_one(*s.listener);
      if (step.failure) {
        diag_line(s.diagnostics, "accept/peer-check failed, continuing: " + *step.failure);
        if (step.out_of_descriptors) accept_paused_until = Clock::now() + kAcceptBackoff;
        continue;
      }
      if (step.socket) {
        if (tasks.running() >= kConnectionCap) {
          diag_line(s.diagnostics, "closing connection: at the " + std::to_string(kConnectionCap) + "-connection cap");
        } else {
          tasks.spawn(std::move(*step.socket), std::move(step.peer));
        }
        continue;
      }
    }

    if (std::optional<daemon::TickSchedule::Tick> tick = ticks.due(Clock::now())) {
      if (*tick == daemon::TickSchedule::Tick::kHalfMinute) {
        half_minute_tick(s);
      } else {
        hourly_tick(s);
      }
      ticks.done(*tick, Clock::now());
      continue;
    }

    Clock::time_point until = ticks.next_due();
    // A pause can shorten the sleep: with a tick due in 20 seconds and 1 second of pause left, it
    // lasts 1 second.
    if (accept_paused_until) until = std::min(until, *accept_paused_until);
    if (woken) continue;
    // A wake-up posted during this turn runs only once the coroutine suspends, and then cancels
    // the wait started below.
    wake.expires_at(until);
    if (accept_paused_until || !listening.is_open()) {
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    } else {
      // Whichever wait finishes first cancels the other; as_tuple returns the error as a value, so
      // a cancelled wait does not throw. The results are dropped because the next turn polls
      // everything anyway.
      co_await (wake.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                listening.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable)));
    }
  }

  diag_line(s.diagnostics, "shutdown requested; no longer accepting new connections");
  boost::system::error_code ignored;
  listening.close(ignored);
  co_await shutdown_daemon(s, tasks, wake, woken);
}

}  // namespace tq::daemon_app
