// When the accept loop's two periodic steps are due: the 30-second tick,
// first due at once, and the hourly tick, first due an hour after start.
// A tick that comes late because the loop was busy fires once, and the
// next one is due a full period after that tick was done; ticks missed
// meanwhile are not made up. When both are due the 30-second tick goes
// first. The loop hands its clock's readings in; nothing here reads a
// clock or waits.
#pragma once

#include <chrono>
#include <optional>

namespace tq::daemon {

class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Tick { kHalfMinute, kHourly };

  static constexpr std::chrono::seconds kHalfMinute{30};
  static constexpr std::chrono::seconds kHour{3600};

  explicit TickSchedule(Clock::time_point start);

  // The tick due at `now`, if any.
  std::optional<Tick> due(Clock::time_point now) const;
  // The tick's step ended at `done`: its next one is a period later.
  void done(Tick tick, Clock::time_point done);
  // The earlier of the two next ticks.
  Clock::time_point next_due() const;

 private:
  Clock::time_point half_minute_due_;
  Clock::time_point hour_due_;
};

}  // namespace tq::daemon
