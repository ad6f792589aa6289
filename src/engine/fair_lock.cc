/*
 * Grants a read-write lock from one queue guarded by mu_. A caller that fits while nobody waits
 * takes the lock at once; otherwise its waker is stored, and a later release or cancel marks the
 * lock as taken for it before calling that waker. The holder state therefore changes at the grant,
 * not when the waiter wakes. Blocking callers use the same queue, with a waker that signals a
 * condition variable.
 */
#include "engine/fair_lock.h"

#include <algorithm>
#include <condition_variable>
#include <memory>

namespace tq::engine {

bool FairLock::fits(Mode mode) const {
  if (exclusive_) return false;
  return mode == Mode::kShared || shared_ == 0;
}

void FairLock::take(Mode mode) {
  if (mode == Mode::kExclusive)
    exclusive_ = true;
  else
    ++shared_;
}

std::vector<FairLock::Waker> FairLock::grant_from_head() {
  std::vector<Waker> wake;
  // With shared, shared, exclusive, shared queued and no holder, the first two are granted;
  // shared_ is then 2, so the loop stops at the exclusive waiter and the last one stays behind it.
  while (!line_.empty() && fits(line_.front().mode)) {
    take(line_.front().mode);
    wake.push_back(std::move(line_.front().waker));
    line_.pop_front();
  }
  return wake;
}

FairLock::Ticket FairLock::enqueue(Mode mode, Waker waker) {
  std::lock_guard guard(mu_);
  const uint64_t id = next_id_++;
  if (line_.empty() && fits(mode)) {
    take(mode);
    return Ticket{id, true};
  }
  line_.push_back(Waiter{id, mode, std::move(waker)});
  return Ticket{id, false};
}

bool FairLock::try_take(Mode mode) {
  std::lock_guard guard(mu_);
  if (!line_.empty() || !fits(mode)) return false;
  take(mode);
  return true;
}

bool FairLock::cancel(uint64_t id) {
  std::vector<Waker> wake;
  {
    std::lock_guard guard(mu_);
    auto it = std::find_if(line_.begin(), line_.end(), [id](const Waiter& w) { return w.id == id; });
    if (it == line_.end()) return false;
    line_.erase(it);
    // An exclusive waiter that leaves may have been all that kept shared
    // waiters behind it out.
    wake = grant_from_head();
  }
  // Called after mu_ is unlocked, so a waker that uses this lock again does not deadlock on it.
  for (Waker& w : wake) w();
  return true;
}

void FairLock::release(Mode mode) {
  std::vector<Waker> wake;
  {
    std::lock_guard guard(mu_);
    if (mode == Mode::kExclusive)
      exclusive_ = false;
    else
      --shared_;
    wake = grant_from_head();
  }
  for (Waker& w : wake) w();
}

void FairLock::lock_blocking(Mode mode) { (void)wait_turn(mode, nullptr); }

bool FairLock::lock_blocking_until(Mode mode, std::chrono::steady_clock::time_point deadline) {
  return wait_turn(mode, &deadline);
}

bool FairLock::wait_turn(Mode mode, const std::chrono::steady_clock::time_point* deadline) {
  struct Turn {
    std::mutex mu;
    std::condition_variable cv;
    bool granted = false;
  };
  // Shared with the waker, because when a grant beats the time-out this function can return before
  // the releasing thread has called it.
  auto turn = std::make_shared<Turn>();
  Ticket ticket = enqueue(mode, [turn] {
    std::lock_guard guard(turn->mu);
    turn->granted = true;
    turn->cv.notify_one();
  });
  if (ticket.granted) return true;
  std::unique_lock guard(turn->mu);
  if (!deadline) {
    turn->cv.wait(guard, [&] { return turn->granted; });
    return true;
  }
  if (turn->cv.wait_until(guard, *deadline, [&] { return turn->granted; })) return true;
  guard.unlock();
  // The turn may have come between the time-out and leaving the line: the
  // lock is then held, and kept.
  return !cancel(ticket.id);
}

size_t FairLock::waiting() const {
  std::lock_guard guard(mu_);
  return line_.size();
}

size_t FairLock::shared_holders() const {
  std::lock_guard guard(mu_);
  return shared_;
}

bool FairLock::exclusive_held() const {
  std::lock_guard guard(mu_);
  return exclusive_;
}

}  // namespace tq::engine
