// The GLib main loop of a desktop program, run on its main thread, and the
// one way other threads reach it: a poster that queues work for the loop.
// Owns the GTK initialisation; touches the display.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace tq::desktop {

class LoopPoster {
 public:
  virtual ~LoopPoster() = default;
  // Thread-safe; false once the loop has ended.
  virtual bool post(std::function<void()> work) = 0;
};

class EventLoop {
 public:
  // GTK initialised on the calling thread; fails without a display.
  static Result<std::unique_ptr<EventLoop>, std::string> create();
  ~EventLoop();

  std::shared_ptr<LoopPoster> poster() const;
  // Runs until `quit`; gives its exit code. Queued work is dropped after.
  int run();
  void quit(int code);
  // Runs what is pending now without blocking, for tests that drive the
  // loop step by step.
  void run_pending();

  struct Impl;

 private:
  EventLoop();
  std::shared_ptr<Impl> impl_;
};

}  // namespace tq::desktop
