/*
 * Turns three signals into a stream of events that an ordinary thread can read. The signal handler
 * writes the signal number as one byte into a non-blocking pipe, and wait_for reads the bytes back
 * and maps them to events. The pipe, the saved handlers and the installed flag belong to the
 * process, with one mutex serialising install and destruction; the waiter object holds no state of
 * its own. Install makes the pipe before it sets the handlers, so that a handler finds somewhere
 * to write.
 */
#include "platform/console_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace tq::platform {
namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGHUP, SIGTERM};

// The self-pipe lives for the whole process once made: a handler running on
// another thread while a waiter is destroyed can then never write into a
// descriptor number that was closed and reused.
int g_pipe_read = -1;
// Atomic because the handler loads it without a lock, on whichever thread the signal lands; -1
// means there is no pipe yet.
std::atomic<int> g_pipe_write{-1};
std::mutex g_install_mutex;
bool g_installed = false;
struct sigaction g_previous[kSignals.size()];

extern "C" void on_console_signal(int signal_number) {
  // The write may change errno while the interrupted code is about to read its own value from it.
  int saved_errno = errno;
  int fd = g_pipe_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    unsigned char byte = static_cast<unsigned char>(signal_number);
    // A full pipe drops the event: thousands are already waiting.
    [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

Status<PlatformError> make_pipe_once() {
  if (g_pipe_read >= 0) return {};
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return make_err(last_os_error());
  g_pipe_read = ends[0];
  g_pipe_write.store(ends[1]);
  return {};
}

void drain_pipe() {
  unsigned char buffer[64];
  while (::read(g_pipe_read, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

std::array<int, 3> console_signal_numbers() { return kSignals; }

std::optional<ConsoleEvent> console_event_of_signal(int signal_number) {
  switch (signal_number) {
    case SIGINT: return ConsoleEvent::kInterrupt;
    case SIGHUP: return ConsoleEvent::kHangup;
    case SIGTERM: return ConsoleEvent::kTerminate;
    default: return std::nullopt;
  }
}

std::string_view console_event_name(ConsoleEvent event) {
  switch (event) {
    case ConsoleEvent::kInterrupt: return "interrupt";
    case ConsoleEvent::kHangup: return "hangup";
    case ConsoleEvent::kTerminate: return "terminate";
  }
  return "unknown";
}

Result<std::unique_ptr<ConsoleSignalWaiter>, PlatformError> ConsoleSignalWaiter::install() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  if (g_installed) {
    return make_err(os_error_with_message(EBUSY, "console signals are already being waited for"));
  }
  TQ_TRY(make_pipe_once());
  // A byte left over from an earlier waiter would otherwise come out as a new event.
  drain_pipe();
  struct sigaction action {};
  action.sa_handler = on_console_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kSignals.size(); ++i) {
    if (::sigaction(kSignals[i], &action, &g_previous[i]) != 0) {
      PlatformError error = last_os_error();
      // Puts back the handlers already replaced: if the third call fails, entries 0 and 1 are
      // restored and g_installed stays false, so a later install can try again.
      for (size_t j = 0; j < i; ++j) ::sigaction(kSignals[j], &g_previous[j], nullptr);
      return make_err(error);
    }
  }
  g_installed = true;
  return std::unique_ptr<ConsoleSignalWaiter>(new ConsoleSignalWaiter());
}

ConsoleSignalWaiter::~ConsoleSignalWaiter() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  // The handlers go back before the drain; in the other order a signal between the two steps would
  // leave its byte in the pipe.
  for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  drain_pipe();
  g_installed = false;
}

int ConsoleSignalWaiter::readable_fd() const { return g_pipe_read; }

Result<std::optional<ConsoleEvent>, PlatformError> ConsoleSignalWaiter::wait_for(
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    unsigned char byte = 0;
    // Reading before looking at the clock lets a pending event through even with a timeout of
    // zero.
    ssize_t n = ::read(g_pipe_read, &byte, 1);
    if (n == 1) {
      if (auto event = console_event_of_signal(byte)) return event;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return make_err(last_os_error());
    // Rounded up, so that 0.4 ms left polls for 1 ms instead of counting as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                             std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<ConsoleEvent>();
    pollfd readable{g_pipe_read, POLLIN, 0};
    // SA_RESTART does not restart poll, so a signal ends it with EINTR; the loop then reads the
    // pipe again and works out the remaining time afresh.
    if (::poll(&readable, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30))) < 0 &&
        errno != EINTR) {
      return make_err(last_os_error());
    }
  }
}

Result<ConsoleEvent, PlatformError> ConsoleSignalWaiter::wait() {
  for (;;) {
    // A day without an event only starts the next round.
    TQ_ASSIGN_OR_RETURN(std::optional<ConsoleEvent> event, wait_for(std::chrono::hours(24)));
    if (event) return *event;
  }
}

}  // namespace tq::platform
