/*
 * Builds each line from an optional bracketed tag and the escaped text, then hands it to a test
 * sink or to descriptor 2. The public log functions differ only in what they pass to one shared
 * routine, which holds the process-wide mutex from reading the tag until the line is out, so a
 * change of tag or sink falls between lines.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/text.h"

namespace tq::base {
namespace {

struct LogState {
  std::mutex mutex;
  std::string tag = "tavelquorn";
  LogSink sink;
};

LogState& state() {
  // Never destroyed: threads may still log while the process exits.
  static LogState* s = new LogState;
  return *s;
}

// Trailing line breaks go before escaping, which would otherwise print them as visible text:
// "done\r\n" gives "done".
void append_one_line(std::string& out, std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  append_control_escaped(out, text);
}

void write_stderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Caller holds the lock; `line` ends without a line feed.
void emit_locked(LogState& s, std::string& line) {
  // The sink runs with the mutex held and the mutex is not recursive, so a sink must not log or
  // set the tag.
  if (s.sink) {
    s.sink(line);
    return;
  }
  line += '\n';
  write_stderr(line);
}

void emit(std::string_view prefix_tag, bool use_program_tag, std::string_view text) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  std::string line;
  line.reserve(text.size() + 32);
  if (use_program_tag) prefix_tag = s.tag;
  // An empty program tag still prints "[] "; an empty passed tag prints no brackets.
  if (use_program_tag || !prefix_tag.empty()) {
    line += '[';
    line += prefix_tag;
    line += "] ";
  }
  append_one_line(line, text);
  emit_locked(s, line);
}

}  // namespace

void set_log_tag(std::string_view tag) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.tag = std::string(tag);
}

std::string log_tag() {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  return s.tag;
}

void log_text(std::string_view text) { emit({}, true, text); }

void log_text_with_tag(std::string_view tag, std::string_view text) { emit(tag, false, text); }

void log_text_untagged(std::string_view text) { emit({}, false, text); }

void set_log_sink_for_testing(LogSink sink) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.sink = std::move(sink);
}

}  // namespace tq::base
