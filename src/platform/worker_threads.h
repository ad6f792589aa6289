// The threads a program starts for work that must not be cut off unnoticed
// at quit (`WorkerThreads`): each is named, counted while it runs and handed
// the set's one stop token to check between its steps. At quit the program
// asks them all to stop and waits for them up to a bound; a thread still
// running then, blocked in a call, is left to end with the process and
// named in the log, so quitting never hangs. Owns only its threads'
// bookkeeping; the threads outlive the set safely.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace tq::platform {

class WorkerThreads {
 public:
  using Work = std::function<void(std::stop_token)>;

  WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  // Waits for nothing: the quit's wait is stop_and_wait.
  ~WorkerThreads();

  // Runs `work` on a new thread named `name`. False when no thread could be
  // made, and once a stop was asked: nothing new starts during a quit.
  bool start(std::string name, Work work);

  std::stop_token stop_token() const;
  bool stop_requested() const;
  // The names of the threads still running, in start order.
  std::vector<std::string> running() const;

  // Asks every thread to stop and waits until all have ended or `bound` has
  // passed. Returns the names still running then, each also logged. Stop
  // callbacks run inside it and must not call back into the set.
  std::vector<std::string> stop_and_wait(std::chrono::milliseconds bound);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Sleeps for `period` or until `stop` is asked, for a worker's loop that
// waits between its rounds. True when the stop came.
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds period);

}  // namespace tq::platform
