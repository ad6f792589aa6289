#include "workers/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "platform/fork_handlers.h"
#include "platform/usable_cores.h"

namespace tq::workers {
namespace {

// Below this a piece costs more to hand over than to scan.
constexpr size_t kSharedMinSlotsPerPiece = 32768;
// Pieces per thread: threads take pieces as they come free, so when the
// machine slows one thread down the others take over its later pieces
// instead of the whole search waiting for its one large piece.
constexpr size_t kPiecesPerThread = 4;
// How long a thread that finished its part of a job stays awake for the
// next one before it sleeps. A search hands the pool several jobs a few
// microseconds apart (the scan, its re-rank, the word hits' distances); a
// helper woken from sleep for each one came too late to take a piece of the
// short ones, and the caller then waited for its wake-up as well.
constexpr std::chrono::microseconds kStayAwake{200};

// Spins until `ready` holds or the stay-awake time is up; whether it held.
template <typename Ready>
bool stay_awake_until(const Ready& ready) {
  const auto until = std::chrono::steady_clock::now() + kStayAwake;
  for (unsigned spins = 0;; ++spins) {
    if (ready()) return true;
    if (spins % 16 == 15) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::yield();
    }
  }
}

WorkerPool* shared_pool = nullptr;

}  // namespace

WorkerPool::WorkerPool(size_t helpers, size_t min_slots_per_piece)
    : min_slots_per_piece_(std::max<size_t>(1, min_slots_per_piece)) {
  for (size_t i = 0; i < helpers; ++i) {
    try {
      helpers_.emplace_back([this] { helper_loop(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers; the caller does the rest
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : helpers_) t.join();
}

WorkerPool& WorkerPool::shared() {
  // Never destroyed: searches may run while the process exits.
  static WorkerPool* pool = [] {
    shared_pool = new WorkerPool(platform::usable_cores() - 1, kSharedMinSlotsPerPiece);
    // A helper that held the queue's lock at a fork would hold it in the
    // child for ever, and the child's first job would never start.
    platform::on_fork(&lock_shared_for_fork, &unlock_shared_after_fork, &forget_helpers_in_forked_child);
    return shared_pool;
  }();
  return *pool;
}

void WorkerPool::lock_shared_for_fork() { shared_pool->mutex_.lock(); }

void WorkerPool::unlock_shared_after_fork() { shared_pool->mutex_.unlock(); }

void WorkerPool::forget_helpers_in_forked_child() {
  shared_pool->mutex_.unlock();
  // Handles of threads that exist only in the parent: kept, never joined,
  // so that no destructor ends the child.
  new std::vector<std::thread>(std::move(shared_pool->helpers_));
  shared_pool->helpers_.clear();
}

size_t WorkerPool::pieces_for(size_t slots) const { return pieces_for(slots, min_slots_per_piece_); }

size_t WorkerPool::pieces_for(size_t items, size_t min_items_per_piece) const {
  if (parallelism() == 1) return 1;
  return std::clamp<size_t>(items / std::max<size_t>(min_items_per_piece, 1), 1, kPiecesPerThread * parallelism());
}

void WorkerPool::work_on(Job& job) {
  for (;;) {
    const size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.count) return;
    (*job.task)(i);
    if (job.unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(job.done_mutex);
      job.done.notify_all();
    }
  }
}

void WorkerPool::helper_loop() {
  bool stayed_awake = false;
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        // A job whose pieces are all taken leaves the queue; its last
        // pieces finish on the threads that took them.
        while (!jobs_.empty() && jobs_.front()->next.load(std::memory_order_relaxed) >= jobs_.front()->count)
          jobs_.pop_front();
        if (stopping_) return;
        if (!jobs_.empty()) break;
        if (!stayed_awake) {
          // Once after each job, for the next one that comes soon.
          stayed_awake = true;
          const uint64_t seen = posted_.load(std::memory_order_relaxed);
          lock.unlock();
          (void)stay_awake_until([&] { return posted_.load(std::memory_order_acquire) != seen; });
          lock.lock();
          continue;
        }
        wake_.wait(lock);
        // A helper woken for a job that others had already taken stays
        // awake too: its caller posts the next job a few microseconds later
        // (a search's scan after its distance table, its re-rank after the
        // scan), which a helper back asleep would miss again.
        stayed_awake = false;
      }
      job = jobs_.front();
    }
    stayed_awake = false;
    work_on(*job);
  }
}

void WorkerPool::run(size_t n, const std::function<void(size_t)>& task) {
  if (n == 0) return;
  if (n == 1 || helpers_.empty()) {
    for (size_t i = 0; i < n; ++i) task(i);
    return;
  }
  auto job = std::make_shared<Job>();
  job->task = &task;
  job->count = n;
  job->unfinished.store(n, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(job);
    posted_.fetch_add(1, std::memory_order_release);
  }
  // The caller takes a piece itself, so at most n - 1 helpers can find work:
  // waking every helper for a search's two legs only has the rest fight for
  // the queue's lock and go back to sleep. A woken helper that finds its
  // job taken looks for the next before it sleeps again.
  for (size_t woken = 0; woken < std::min(n - 1, helpers_.size()); ++woken) wake_.notify_one();
  work_on(*job);
  if (!stay_awake_until([&] { return job->unfinished.load(std::memory_order_acquire) == 0; })) {
    std::unique_lock lock(job->done_mutex);
    job->done.wait(lock, [&] { return job->unfinished.load(std::memory_order_acquire) == 0; });
  }
  // Every piece is done; take the job off the queue if no helper did.
  std::lock_guard lock(mutex_);
  std::erase(jobs_, job);
}

void WorkerPool::run_in_order(size_t n, size_t ahead, const std::function<void(size_t)>& prepare,
                            const std::function<void(size_t)>& apply) {
  ahead = std::max<size_t>(ahead, 1);
  std::mutex mutex;
  // Each apply lets one more piece start, so a piece waits on the turn of
  // its place modulo `ahead` and only that turn is woken: waking every
  // waiting thread after each apply made them all fight the applier for the
  // lock. With `ahead` at least n no piece ever waits.
  std::vector<std::condition_variable> turns(std::min(ahead, std::max<size_t>(n, 1)));
  std::vector<uint8_t> prepared(n, 0);
  size_t applied = 0;
  bool applying = false;
  run(n, [&](size_t i) {
    {
      std::unique_lock lock(mutex);
      // The next piece to apply never waits here, so neither does the pass.
      turns[i % turns.size()].wait(lock, [&] { return i < applied + ahead; });
    }
    prepare(i);
    std::unique_lock lock(mutex);
    prepared[i] = 1;
    // One thread applies at a time; it takes every piece that is ready in
    // order, including those that others finish while it works.
    if (applying) return;
    applying = true;
    while (applied < n && prepared[applied]) {
      const size_t next = applied;
      lock.unlock();
      apply(next);
      lock.lock();
      applied = next + 1;
      // Piece next + ahead may start now.
      turns[(next + ahead) % turns.size()].notify_all();
    }
    applying = false;
  });
}

}  // namespace tq::workers
