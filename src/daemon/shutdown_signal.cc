/*
 * Runs a stored callback on the first firing, with one mutex guarding both flag and callback so
 * that neither a firing nor a late callback is lost.
 */
#include "daemon/shutdown_signal.h"

namespace tq::daemon {

void ShutdownSignal::fire() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    waker = waker_;
  }
  // Called with the mutex released, so a waker may itself call fired() without deadlock.
  if (waker) waker();
}

bool ShutdownSignal::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void ShutdownSignal::set_waker(std::function<void()> waker) {
  bool fired_already = false;
  {
    std::lock_guard lock(mutex_);
    waker_ = waker;
    // Read under the same lock that stores the waker: whichever of fire and set_waker comes second
    // makes the call.
    fired_already = fired_;
  }
  if (fired_already && waker) waker();
}

}  // namespace tq::daemon
