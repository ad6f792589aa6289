/*
 * Sliding-window rate limiting: a RateWindow keeps the instants of recent calls, oldest first, and
 * a RateLimiter keeps one window per name, up to kMaxNames. Callers pass in the time, and it
 * should not run backwards between calls, because expiry looks only at the ends of the list. A
 * limit of 0 turns limiting off. Nothing here locks.
 */
#include "mcp/rate_limit.h"

#include <algorithm>
#include <limits>

namespace tq::mcp {

bool RateWindow::expired(RateInstant instant, RateInstant now) const {
  // An instant later than now counts as age zero, not negative. An age of exactly window_ is
  // expired.
  const auto age = now > instant ? now - instant : RateClock::duration::zero();
  return age >= window_;
}

void RateWindow::drop_expired(RateInstant now) {
  while (!instants_.empty() && expired(instants_.front(), now)) instants_.pop_front();
}

std::optional<RateRefusal> RateWindow::try_push(RateInstant now) {
  if (limit_ == 0) return std::nullopt;
  drop_expired(now);
  if (instants_.size() < limit_) {
    instants_.push_back(now);
    return std::nullopt;
  }
  // The refused attempt is not recorded, so retrying does not lengthen the wait. With limit 3, a
  // 60 s window and calls at 0, 10 and 20 s, a try at 30 s is refused with 30 s to wait, and one
  // at 60 s succeeds.
  return RateRefusal{instants_.size(), retry_after(now)};
}

// Records without testing the limit, so the window can hold more than limit_ instants.
void RateWindow::push_n(RateInstant now, size_t n) {
  if (n == 0 || limit_ == 0) return;
  for (size_t i = 0; i < n; ++i) instants_.push_back(now);
}

size_t RateWindow::remaining(RateInstant now) {
  if (limit_ == 0) return std::numeric_limits<size_t>::max();
  if (instants_.empty()) return limit_;
  drop_expired(now);
  if (instants_.empty()) return limit_;
  // The comparison keeps the unsigned subtraction from wrapping when push_n has overfilled the
  // window.
  return instants_.size() >= limit_ ? 0 : limit_ - instants_.size();
}

std::chrono::nanoseconds RateWindow::retry_after(RateInstant now) const {
  if (instants_.empty()) return std::chrono::nanoseconds::zero();
  const auto age = now > instants_.front() ? now - instants_.front() : RateClock::duration::zero();
  // This method is const and cannot drop old instants, so an expired front has to be handled here.
  if (age >= window_) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(window_ - age);
}

void RateWindow::release_slot() {
  if (!instants_.empty()) instants_.pop_back();
}

// When the newest instant has expired, so have the older ones, and the whole window can be
// discarded without losing a count.
bool RateWindow::newest_expired(RateInstant now) const {
  return !instants_.empty() && expired(instants_.back(), now);
}

// Finds or creates the window for a name. Idle windows are swept only when the table is full; null
// means that kMaxNames names are still active, and each caller must handle it.
RateWindow* RateLimiter::window_for(std::string_view name, RateInstant now) {
  auto it = windows_.find(std::string(name));
  if (it != windows_.end()) return &it->second;
  if (windows_.size() >= kMaxNames) {
    for (auto w = windows_.begin(); w != windows_.end();) {
      if (w->second.empty() || w->second.newest_expired(now)) {
        w = windows_.erase(w);
      } else {
        ++w;
      }
    }
    if (windows_.size() >= kMaxNames) return nullptr;
  }
  return &windows_.emplace(std::string(name), RateWindow(window_, limit_)).first->second;
}

// With waits of 12 s and 40 s this gives 12 s; it answers for names that could not get a window.
std::chrono::nanoseconds RateLimiter::shortest_retry_after(RateInstant now) const {
  std::optional<std::chrono::nanoseconds> shortest;
  for (const auto& [name, w] : windows_) {
    const auto r = w.retry_after(now);
    if (!shortest || r < *shortest) shortest = r;
  }
  return shortest.value_or(std::chrono::nanoseconds::zero());
}

std::optional<RateRefusal> RateLimiter::try_acquire(std::string_view name, RateInstant now) {
  // Returning before window_for keeps an unlimited limiter from filling its table.
  if (limit_ == 0) return std::nullopt;
  if (RateWindow* w = window_for(name, now)) return w->try_push(now);
  return RateRefusal{limit_, shortest_retry_after(now)};
}

std::chrono::nanoseconds RateLimiter::retry_after(std::string_view name, RateInstant now) {
  // A name not seen before gets an empty window here, and so a zero wait.
  if (RateWindow* w = window_for(name, now)) return w->retry_after(now);
  return shortest_retry_after(now);
}

void RateLimiter::record(std::string_view name, RateInstant now, size_t n) {
  if (n == 0 || limit_ == 0) return;
  // With a full table the calls of a new name go unrecorded.
  if (RateWindow* w = window_for(name, now)) w->push_n(now, n);
}

void RateLimiter::release(std::string_view name) {
  // A plain find, so that a refund does not create a window or trigger a sweep.
  auto it = windows_.find(std::string(name));
  if (it != windows_.end()) it->second.release_slot();
}

size_t RateLimiter::remaining(std::string_view name, RateInstant now) {
  if (limit_ == 0) return std::numeric_limits<size_t>::max();
  if (RateWindow* w = window_for(name, now)) return w->remaining(now);
  // No window could be had, which matches try_acquire refusing the same name.
  return 0;
}

}  // namespace tq::mcp
