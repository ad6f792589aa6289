// The daemon's lines on standard error and the small helpers they use: the
// always-written line "[tavelquorn] <text>", the diagnostics line
// "[tavelquorn-daemon diag] <text>" written only while diagnostics are on,
// and the background tasks' line "[tavelquorn-daemon] <text>"; durations in
// one compact form; background priority for long housekeeping threads, with
// one notice the first time a change of priority fails. Writes through the base log writer, which escapes control
// characters in every value.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/thread_priority.h"

namespace tq::daemon {

// "[tavelquorn] <text>", whatever the settings.
void log_line(std::string_view text);
// "[tavelquorn-daemon diag] <text>" when `diagnostics` is on.
void diag_line(bool diagnostics, std::string_view text);
// "[tavelquorn-daemon] <text>": the background tasks' lines.
void task_line(std::string_view text);

// TAVELQUORN_DIAGNOSTICS, trimmed, is "1", "true", "TRUE", "yes" or "YES".
bool diagnostics_enabled();
bool diagnostics_enabled_from(const std::optional<std::string>& value);

// The largest of s, ms, µs and ns in which the value is at least 1 (ns for
// zero), with its fraction and no trailing zeros: 20s, 1.5s, 850ms, 12.25µs.
std::string compact_duration(std::chrono::nanoseconds duration);

// What an exception that ended a task or thread was, for its log line:
// its what() text, or a fixed phrase for an exception of unknown type.
std::string fault_description(const std::exception_ptr& fault);

// Background mode for the calling thread while it lives, when
// TAVELQUORN_BACKGROUND_PRIORITY allows it; the thread must end it itself
// (the destructor does, on the same thread).
class BackgroundPriority {
 public:
  // Lowers the thread when background priority is enabled; a failure is
  // noticed once per process ("could not lower thread priority: ...").
  BackgroundPriority();
  ~BackgroundPriority();
  BackgroundPriority(const BackgroundPriority&) = delete;
  BackgroundPriority& operator=(const BackgroundPriority&) = delete;

  bool lowered() const { return saved_.has_value(); }

 private:
  std::optional<platform::SavedThreadPriority> saved_;
};

// For threads that never leave background mode (the connector watcher):
// nothing when disabled, else the error text of a failed change.
std::optional<std::string> try_lower_thread_priority();

}  // namespace tq::daemon
