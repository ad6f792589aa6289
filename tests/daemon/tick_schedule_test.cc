// The accept loop's two ticks on made-up instants: the 30-second tick at
// once and then every 30 seconds after its step ends, the hourly one an
// hour after start, the 30-second one first when both are due, and a tick
// that comes late after a long blocking step firing once, not once for
// every period missed.
#include "daemon/tick_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace tq::daemon {
namespace {

using namespace std::chrono_literals;
using Tick = TickSchedule::Tick;
using Clock = TickSchedule::Clock;

// Runs the loop's turns from `start` to `end`: at each turn the due tick
// fires and its step takes `step`; between turns the loop sleeps until the
// next due instant. Returns each tick with the seconds since start it
// fired at.
std::vector<std::pair<Tick, int64_t>> run(TickSchedule& ticks, Clock::time_point start, Clock::time_point end,
                                          Clock::duration step) {
  std::vector<std::pair<Tick, int64_t>> fired;
  Clock::time_point now = start;
  while (now <= end) {
    if (auto tick = ticks.due(now)) {
      fired.emplace_back(*tick, std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
      now += step;
      ticks.done(*tick, now);
      continue;
    }
    now = ticks.next_due();
  }
  return fired;
}

TEST(TickSchedule, HalfMinuteAtOnceThenEveryThirtySecondsAndHourlyAfterAnHour) {
  const Clock::time_point start{};
  TickSchedule ticks(start);
  EXPECT_EQ(ticks.due(start), Tick::kHalfMinute);
  const auto fired = run(ticks, start, start + 3600s, 0s);
  ASSERT_EQ(fired.size(), 122u);  // 0, 30, ..., 3600 and the hour
  EXPECT_EQ(fired[1], std::make_pair(Tick::kHalfMinute, int64_t{30}));
  // At 3600 s both are due: the 30-second tick goes first.
  EXPECT_EQ(fired[120], std::make_pair(Tick::kHalfMinute, int64_t{3600}));
  EXPECT_EQ(fired[121], std::make_pair(Tick::kHourly, int64_t{3600}));
  for (size_t i = 0; i < 120; ++i) EXPECT_EQ(fired[i].first, Tick::kHalfMinute) << i;
}

TEST(TickSchedule, ALateTickFiresOnceAndTheNextIsAPeriodAfterItsStep) {
  const Clock::time_point start{};
  TickSchedule ticks(start);
  ticks.done(Tick::kHalfMinute, start);
  // The loop was blocked for 90 seconds (an inline pass): one tick, not three.
  EXPECT_EQ(ticks.due(start + 90s), Tick::kHalfMinute);
  ticks.done(Tick::kHalfMinute, start + 95s);  // its own step took 5 s
  EXPECT_FALSE(ticks.due(start + 96s));
  EXPECT_FALSE(ticks.due(start + 124s));
  EXPECT_EQ(ticks.due(start + 125s), Tick::kHalfMinute);
  ticks.done(Tick::kHalfMinute, start + 125s);

  // Three hours of a blocked loop give one hourly tick, due again an hour
  // after it was done.
  const Clock::time_point late = start + 3h;
  ticks.done(Tick::kHalfMinute, late);
  EXPECT_EQ(ticks.due(late), Tick::kHourly);
  ticks.done(Tick::kHourly, late);
  EXPECT_EQ(ticks.next_due(), late + 30s);
  ticks.done(Tick::kHalfMinute, late + 3599s);
  EXPECT_FALSE(ticks.due(late + 3599s));
  EXPECT_EQ(ticks.due(late + 3600s), Tick::kHourly);
}

TEST(TickSchedule, SlowStepsPushTheirOwnTickOnly) {
  const Clock::time_point start{};
  TickSchedule ticks(start);
  // Every 30-second step takes 10 s: the ticks come 40 s apart, and the
  // hourly tick still comes an hour after start.
  const auto fired = run(ticks, start, start + 3700s, 10s);
  std::vector<int64_t> hourly;
  for (const auto& [tick, at] : fired) {
    if (tick == Tick::kHourly) hourly.push_back(at);
  }
  EXPECT_EQ(fired[1].second, 40);
  EXPECT_EQ(fired[2].second, 80);
  ASSERT_EQ(hourly.size(), 1u);
  EXPECT_GE(hourly[0], 3600);
  EXPECT_LT(hourly[0], 3600 + 40);
}

}  // namespace
}  // namespace tq::daemon
