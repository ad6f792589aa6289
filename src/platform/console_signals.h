// The console's control events as this platform delivers them: Ctrl+C is
// SIGINT, closing the terminal or logging off is SIGHUP, a shutdown or a
// service stop is SIGTERM. Asio code waits for console_signal_numbers() with
// a signal_set; a plain thread uses ConsoleSignalWaiter. Use one of the two
// per process, never both at once (each installs its own handlers).
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "platform/platform_error.h"

namespace tq::platform {

enum class ConsoleEvent {
  kInterrupt,  // SIGINT: Ctrl+C
  kHangup,     // SIGHUP: the terminal closed, the user logged off
  kTerminate,  // SIGTERM: shutdown, or another program asked us to stop
};

// SIGINT, SIGHUP and SIGTERM.
std::array<int, 3> console_signal_numbers();
// The event of a signal number; none for any other signal.
std::optional<ConsoleEvent> console_event_of_signal(int signal_number);
// "interrupt", "hangup" or "terminate", for log lines.
std::string_view console_event_name(ConsoleEvent event);

// Catches the three console signals while it lives and hands them out in
// order of arrival; restores the previous handlers when destroyed. One per
// process at a time (a second install gives EBUSY).
class ConsoleSignalWaiter {
 public:
  static Result<std::unique_ptr<ConsoleSignalWaiter>, PlatformError> install();
  ~ConsoleSignalWaiter();
  ConsoleSignalWaiter(const ConsoleSignalWaiter&) = delete;
  ConsoleSignalWaiter& operator=(const ConsoleSignalWaiter&) = delete;

  // Blocks until the next event.
  Result<ConsoleEvent, PlatformError> wait();
  // Waits at most `timeout`; none when no event came.
  Result<std::optional<ConsoleEvent>, PlatformError> wait_for(std::chrono::milliseconds timeout);
  // Readable while an event is pending, for callers that poll several things.
  int readable_fd() const;

 private:
  ConsoleSignalWaiter() = default;
};

}  // namespace tq::platform
