/*
 * Runs named, detached threads and keeps a shared record of those still running, so that a quit
 * can wait for them up to a bound and then go on. The set and each thread hold that record by
 * shared_ptr, so it lasts until the last of them lets go. A start enters the name before the
 * thread exists; the thread takes it out and wakes the waiter once its work has returned or
 * thrown.
 */
#include "platform/worker_threads.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "platform/thread_name.h"

namespace tq::platform {

struct WorkerThreads::Shared {
  std::mutex mutex;
  std::condition_variable ended;
  std::stop_source stop;
  uint64_t next_id = 0;
  // Guarded by `mutex`. Ids only rise, so iterating gives start order, and two threads may share a
  // name.
  std::map<uint64_t, std::string> running;
};

WorkerThreads::WorkerThreads() : shared_(std::make_shared<Shared>()) {}

WorkerThreads::~WorkerThreads() = default;

bool WorkerThreads::start(std::string name, Work work) {
  uint64_t id = 0;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stop.stop_requested()) return false;
    id = shared_->next_id++;
    shared_->running.emplace(id, name);
  }
  try {
    // Detached on purpose: the set keeps the count, so a thread blocked past
    // the quit's bound never holds the quit.
    std::thread([shared = shared_, id, name = std::move(name), work = std::move(work)] {
      (void)set_current_thread_name(name);
      try {
        work(shared->stop.get_token());
      } catch (...) {
        base::log_line("thread \"{}\" ended on an unexpected failure", name);
      }
      {
        std::lock_guard lock(shared->mutex);
        shared->running.erase(id);
      }
      shared->ended.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    // No thread was made to erase this entry; left in, it would hold stop_and_wait for its whole
    // bound.
    std::lock_guard lock(shared_->mutex);
    shared_->running.erase(id);
    return false;
  }
}

std::stop_token WorkerThreads::stop_token() const { return shared_->stop.get_token(); }

bool WorkerThreads::stop_requested() const { return shared_->stop.stop_requested(); }

std::vector<std::string> WorkerThreads::running() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::string> names;
  for (const auto& [id, name] : shared_->running) names.push_back(name);
  return names;
}

std::vector<std::string> WorkerThreads::stop_and_wait(std::chrono::milliseconds bound) {
  {
    // Under the lock, so no start slips in between the stop and the count.
    std::lock_guard lock(shared_->mutex);
    shared_->stop.request_stop();
  }
  std::unique_lock lock(shared_->mutex);
  // The wait releases the mutex, so ending threads can erase themselves meanwhile; with nothing
  // running it returns at once.
  shared_->ended.wait_for(lock, bound, [&] { return shared_->running.empty(); });
  std::vector<std::string> left;
  for (const auto& [id, name] : shared_->running) left.push_back(name);
  lock.unlock();
  for (const std::string& name : left) {
    base::log_line("thread \"{}\" still running at quit; left to end with the process", name);
  }
  return left;
}

bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds period) {
  std::mutex mutex;
  std::condition_variable_any stopped;
  std::unique_lock lock(mutex);
  // The predicate is never true, so only a stop or the end of the period finishes the wait.
  return stopped.wait_for(lock, stop, period, [] { return false; }) || stop.stop_requested();
}

}  // namespace tq::platform
