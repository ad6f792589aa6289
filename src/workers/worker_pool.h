// WorkerPool: the process's threads that one piece of work is split across:
// a search over the vector index (ranges of slots for the scan, candidates
// for the exact re-rank), and whole-store passes (the open's record pass,
// compaction, checkpoints) that prepare pieces in parallel and fold them in
// order. The calling thread always works on its own job too, so a job never
// waits for a free thread and several jobs may share the pool at once.
// Pieces only change how the work is cut, never what is computed: the
// callers sum and merge in a fixed order, so results are the same bit for
// bit whatever the number of threads. Owns its threads; the shared pool
// lives for the whole process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tq::workers {

class WorkerPool {
 public:
  // `helpers` threads besides the caller's; a scan is cut into pieces of at
  // least `min_slots_per_piece` slots. Threads that cannot be started are
  // simply missing: the caller then does more of the work itself.
  WorkerPool(size_t helpers, size_t min_slots_per_piece);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // One helper for every core this process may use, less the caller's.
  static WorkerPool& shared();

  // How many threads may work on one search (helpers + the caller).
  size_t parallelism() const { return helpers_.size() + 1; }
  // How many pieces a scan over `slots` slots is cut into: one without
  // helpers, otherwise up to a few per thread, none below the minimum size.
  size_t pieces_for(size_t slots) const;
  // The same rule for any work of `items` items, with its own minimum.
  size_t pieces_for(size_t items, size_t min_items_per_piece) const;

  // Runs task(i) for every i in [0, n) on the helpers and the caller, and
  // returns when all have finished. Tasks must not throw.
  void run(size_t n, const std::function<void(size_t)>& task);
  // Runs prepare(i) for every i in [0, n) on the helpers and the caller, and
  // apply(i) strictly in ascending i, one at a time, each after its prepare;
  // a piece is prepared only while fewer than `ahead` (at least 1) prepared
  // pieces wait for their apply, which bounds what they hold. Returns when
  // every piece is applied. So a pass whose apply steps fold into one result
  // gives what running both steps piece after piece on one thread gives.
  // Neither may throw.
  void run_in_order(size_t n, size_t ahead, const std::function<void(size_t)>& prepare,
                    const std::function<void(size_t)>& apply);

 private:
  struct Job {
    const std::function<void(size_t)>* task = nullptr;
    size_t count = 0;
    std::atomic<size_t> next{0};
    std::atomic<size_t> unfinished{0};
    std::mutex done_mutex;
    std::condition_variable done;
  };
  static void work_on(Job& job);
  void helper_loop();
  // Around a fork of the process, for the shared pool: the child keeps none
  // of the parent's helper threads, so its copy of the pool runs every job
  // on the caller, and the queue's lock is free in it.
  static void lock_shared_for_fork();
  static void unlock_shared_after_fork();
  static void forget_helpers_in_forked_child();

  size_t min_slots_per_piece_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stopping_ = false;
  // Jobs handed in so far, which a helper staying awake watches.
  std::atomic<uint64_t> posted_{0};
  std::vector<std::thread> helpers_;
};

}  // namespace tq::workers
