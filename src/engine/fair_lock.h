// FairLock: a read-write lock whose waiters are served strictly in arrival
// order, whatever their kind: a waiting exclusive holder keeps every later
// shared holder behind it, so writers are never starved by a stream of
// readers. It knows nothing of threads or coroutines: a waiter leaves a
// waker, called once (outside the lock's mutex) when its turn has come, so
// both blocking threads and asynchronous tasks queue in the one line. A
// waiter that gives up leaves the line with cancel(). Never closed, so an
// acquisition cannot fail; it can only wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace tq::engine {

class FairLock {
 public:
  enum class Mode : uint8_t { kShared, kExclusive };
  using Waker = std::function<void()>;

  struct Ticket {
    uint64_t id = 0;
    // Granted at once: the waker will never be called.
    bool granted = false;
  };

  FairLock() = default;
  FairLock(const FairLock&) = delete;
  FairLock& operator=(const FairLock&) = delete;

  // Joins the line. Granted at once only when nobody waits and the mode fits
  // the current holders; otherwise the waker runs when the turn comes, on
  // the thread that released (or cancelled) ahead of it.
  Ticket enqueue(Mode mode, Waker waker);
  // Leaves the line: true when the waiter was still waiting (it now never
  // gets the lock); false when it was granted already (it holds the lock and
  // must release it).
  bool cancel(uint64_t id);
  // Takes the lock when enqueue would grant it at once, and otherwise
  // changes nothing: it never joins the line, so no one sees a waiter
  // that is about to leave it.
  bool try_take(Mode mode);
  void release(Mode mode);

  // Blocks the calling thread until it holds the lock.
  void lock_blocking(Mode mode);
  // The same, but only until `deadline`: false when it passed first, and
  // the waiter has then left the line (it never gets the lock).
  bool lock_blocking_until(Mode mode, std::chrono::steady_clock::time_point deadline);

  // For tests and diagnostics.
  size_t waiting() const;
  size_t shared_holders() const;
  bool exclusive_held() const;

 private:
  struct Waiter {
    uint64_t id;
    Mode mode;
    Waker waker;
  };

  // Blocks until granted, or until the deadline when there is one.
  bool wait_turn(Mode mode, const std::chrono::steady_clock::time_point* deadline);
  bool fits(Mode mode) const;
  void take(Mode mode);
  // Grants the head of the line while it fits; the wakers to call.
  std::vector<Waker> grant_from_head();

  mutable std::mutex mu_;
  std::deque<Waiter> line_;
  uint64_t next_id_ = 1;
  size_t shared_ = 0;
  bool exclusive_ = false;
};

}  // namespace tq::engine
