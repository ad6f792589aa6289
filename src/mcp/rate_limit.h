// Sliding-window counters of destructive calls: RateWindow counts one
// caller's calls in the last window, RateLimiter keeps one window per name
// (at most 256 names). Neither locks: each owner keeps its counter behind
// its own mutex. Pure state; touch nothing outside themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tq::mcp {

using RateClock = std::chrono::steady_clock;
using RateInstant = RateClock::time_point;

// What a refused call is told: how many calls the window holds and how long
// until the oldest of them leaves it (zero when it already has).
struct RateRefusal {
  uint64_t count = 0;
  std::chrono::nanoseconds retry_after{0};
};

class RateWindow {
 public:
  // limit 0 means no limit.
  RateWindow(std::chrono::nanoseconds window, size_t limit) : window_(window), limit_(limit) {}

  // Records the call when fewer than `limit` unexpired calls remain;
  // otherwise records nothing and refuses.
  std::optional<RateRefusal> try_push(RateInstant now);
  // Records n calls at `now` without any check (the window may then hold
  // more than its limit).
  void push_n(RateInstant now, size_t n);
  // How many more calls fit now; the largest value when there is no limit.
  size_t remaining(RateInstant now);
  // Until the oldest recorded call expires; zero when none is recorded.
  std::chrono::nanoseconds retry_after(RateInstant now) const;
  // Takes back the most recently recorded call, if any.
  void release_slot();

  size_t limit() const { return limit_; }
  size_t size() const { return instants_.size(); }
  bool empty() const { return instants_.empty(); }
  // True when the newest recorded call is a whole window or more before now.
  bool newest_expired(RateInstant now) const;

 private:
  bool expired(RateInstant instant, RateInstant now) const;
  void drop_expired(RateInstant now);

  std::chrono::nanoseconds window_;
  size_t limit_;
  std::deque<RateInstant> instants_;
};

class RateLimiter {
 public:
  static constexpr size_t kMaxNames = 256;

  RateLimiter(std::chrono::nanoseconds window, size_t limit) : window_(window), limit_(limit) {}

  std::optional<RateRefusal> try_acquire(std::string_view name, RateInstant now);
  std::chrono::nanoseconds retry_after(std::string_view name, RateInstant now);
  void record(std::string_view name, RateInstant now, size_t n);
  void release(std::string_view name);
  size_t remaining(std::string_view name, RateInstant now);

  size_t limit() const { return limit_; }
  size_t tracked_names() const { return windows_.size(); }

 private:
  // The name's window, made on first use; none when 256 active names leave
  // no room.
  RateWindow* window_for(std::string_view name, RateInstant now);
  std::chrono::nanoseconds shortest_retry_after(RateInstant now) const;

  std::chrono::nanoseconds window_;
  size_t limit_;
  std::unordered_map<std::string, RateWindow> windows_;
};

}  // namespace tq::mcp
