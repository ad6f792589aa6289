/*
 * Writes the process's tagged log lines and moves threads into background priority and back. The
 * line writers hand their text to the base log writer and differ in their tag and in whether a
 * flag can silence them. A BackgroundPriority object lowers its thread, keeps the saved priority
 * and restores it on destruction. Its failures share one process-wide flag, so a failed restore
 * stays silent once a failed lowering was reported; try_lower_thread_priority returns its error to
 * the caller and leaves that flag alone.
 */
#include "local_state/daemon_log.h"

#include <atomic>
#include <cstdint>

#include "base/log.h"
#include "base/settings.h"

namespace tq::daemon {
namespace {

// One notice per process for a failed change of priority, lowering or
// restoring alike.
std::atomic<bool> priority_notice_written{false};

// The exchange reads and sets the flag in one step, so when two threads fail at once just one of
// them writes.
void notice_priority_failure(std::string_view what, std::string_view error) {
  if (priority_notice_written.exchange(true)) return;
  log_line(std::string(what) + ": " + std::string(error));
}

// Whole units and the fraction's digits without trailing zeros.
std::string with_fraction(uint64_t value, uint64_t unit, int digits) {
  std::string text = std::to_string(value / unit);
  uint64_t rest = value % unit;
  if (rest == 0) return text;
  std::string fraction = std::to_string(rest);
  // Puts back the leading zeros that to_string drops: 1050000 ns in ms leaves 50000, padded to
  // 050000 and trimmed to 05, giving 1.05. `digits` must be the number of zeros in `unit`, or the
  // subtraction can wrap.
  fraction.insert(0, static_cast<size_t>(digits) - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return text + "." + fraction;
}

}  // namespace

void log_line(std::string_view text) { base::log_text_with_tag("tavelquorn", text); }

void diag_line(bool diagnostics, std::string_view text) {
  if (diagnostics) base::log_text_with_tag("tavelquorn-daemon diag", text);
}

void task_line(std::string_view text) { base::log_text_with_tag("tavelquorn-daemon", text); }

bool diagnostics_enabled_from(const std::optional<std::string>& value) {
  return base::read_token(value, {"1", "true", "TRUE", "yes", "YES"}, base::Trim::kWhiteSpace,
                          base::LetterCase::kExact);
}

bool diagnostics_enabled() { return diagnostics_enabled_from(base::env_text_now("TAVELQUORN_DIAGNOSTICS")); }

std::string fault_description(const std::exception_ptr& fault) {
  // rethrow_exception requires a non-null pointer, so null is answered first.
  if (!fault) return "no exception";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

std::string compact_duration(std::chrono::nanoseconds duration) {
  // A negative duration becomes 0ns; cast to unsigned directly it would wrap to a huge value.
  const uint64_t ns = duration.count() < 0 ? 0 : static_cast<uint64_t>(duration.count());
  if (ns >= 1'000'000'000) return with_fraction(ns, 1'000'000'000, 9) + "s";
  if (ns >= 1'000'000) return with_fraction(ns, 1'000'000, 6) + "ms";
  if (ns >= 1'000) return with_fraction(ns, 1'000, 3) + "\xC2\xB5s";
  return std::to_string(ns) + "ns";
}

BackgroundPriority::BackgroundPriority() {
  if (!platform::background_priority_enabled()) return;
  auto lowered = platform::lower_thread_priority(platform::BackgroundScope::kRestorable);
  if (lowered.ok()) {
    saved_ = lowered.value();
  } else {
    notice_priority_failure("could not lower thread priority", lowered.error().message);
  }
}

BackgroundPriority::~BackgroundPriority() {
  // Empty when background priority is disabled or the lowering failed, so there is nothing to
  // undo.
  if (!saved_) return;
  auto restored = platform::restore_thread_priority(*saved_);
  saved_.reset();
  if (!restored.ok()) notice_priority_failure("could not restore thread priority", restored.error().message);
}

std::optional<std::string> try_lower_thread_priority() {
  if (!platform::background_priority_enabled()) return std::nullopt;
  auto lowered = platform::lower_thread_priority(platform::BackgroundScope::kUntilThreadEnds);
  if (lowered.ok()) return std::nullopt;
  return lowered.error().message;
}

}  // namespace tq::daemon
