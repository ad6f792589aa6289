// Log lines on standard error: one line per event, each starting with a
// tag in square brackets and a blank ("[tavelquorn-daemon] listening").
// Owns the process-wide program tag and the writer lock; writes to file
// descriptor 2 only. Lines from several threads never interleave: each
// line goes out in one write under the lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace tq::base {

// Sets the program's tag once at start-up, without brackets
// ("tavelquorn-daemon"); until then lines carry "[tavelquorn] ".
void set_log_tag(std::string_view tag);
std::string log_tag();

// "[<program tag>] text". Control characters inside text are escaped (a
// line break becomes the two characters \n, an escape \u{1b}), so one event
// stays one line and a value from outside cannot drive the terminal.
void log_text(std::string_view text);
// "[<tag>] text", for modules whose lines carry a fixed tag of their own
// whatever program runs them (the store's "[tavelquorn] ").
void log_text_with_tag(std::string_view tag, std::string_view text);
// text as it is, for messages whose wording carries its own prefix
// ("tavelquorn: ...").
void log_text_untagged(std::string_view text);

template <typename... Args>
void log_line(fmt::format_string<Args...> format, Args&&... args) {
  log_text(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void log_with_tag(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
  log_text_with_tag(tag, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void log_untagged(fmt::format_string<Args...> format, Args&&... args) {
  log_text_untagged(fmt::format(format, std::forward<Args>(args)...));
}

// Tests: receive each finished line (without its line feed) instead of
// standard error; an empty sink restores standard error.
using LogSink = std::function<void(std::string_view line)>;
void set_log_sink_for_testing(LogSink sink);

}  // namespace tq::base
