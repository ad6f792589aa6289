// The daemon's shutdown signal: a one-shot notification fired by the console
// tasks and by the administration stop method from any thread. A firing is
// kept, so a signal raised while the accept loop is busy completes its next
// wait. Owns only its flag and the loop's waker.
#pragma once

#include <functional>
#include <mutex>

namespace tq::daemon {

class ShutdownSignal {
 public:
  // Thread-safe; later firings change nothing.
  void fire();
  bool fired() const;
  // The waker runs once on the firing thread (at once, on this thread, when
  // the signal fired already). It should only post work.
  void set_waker(std::function<void()> waker);

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  std::function<void()> waker_;
};

}  // namespace tq::daemon
