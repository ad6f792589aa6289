/*
 * Keeps one due time per tick and moves it only in done(), so due() goes on naming the same tick
 * until the caller reports it done.
 */
#include "daemon/tick_schedule.h"

#include <algorithm>

namespace tq::daemon {

TickSchedule::TickSchedule(Clock::time_point start) : half_minute_due_(start), hour_due_(start + kHour) {}

std::optional<TickSchedule::Tick> TickSchedule::due(Clock::time_point now) const {
  if (now >= half_minute_due_) return Tick::kHalfMinute;
  if (now >= hour_due_) return Tick::kHourly;
  return std::nullopt;
}

void TickSchedule::done(Tick tick, Clock::time_point done) {
  if (tick == Tick::kHalfMinute) {
    // A tick due at second 30 but done at 47 is next due at 77, not 60.
    half_minute_due_ = done + kHalfMinute;
  } else {
    hour_due_ = done + kHour;
  }
}

TickSchedule::Clock::time_point TickSchedule::next_due() const { return std::min(half_minute_due_, hour_due_); }

}  // namespace tq::daemon
