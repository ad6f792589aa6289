// What a pass worked in pieces on lent threads, and folded in order, shares:
// a shelf of reusable things (readers, buffers) handed on from piece to
// piece, so that the pass neither opens its inputs nor faults in fresh
// buffers for every piece; the first piece known to end the pass, so that
// pieces after it are not worked; the ordered run itself, on the calling
// thread alone when no threads are lent; and lanes that take steps of the
// ordered fold onto threads of their own. Owns what is put on a shelf and a
// lane's thread; touches nothing else.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "workers/worker_pool.h"

namespace tq::workers {

template <class T>
class Shelf {
 public:
  // A thing put back earlier, else a new one.
  std::unique_ptr<T> take() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::make_unique<T>();
    std::unique_ptr<T> item = std::move(items_.back());
    items_.pop_back();
    return item;
  }
  void put(std::unique_ptr<T> item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> items_;
};

// The first piece, in order, known to end a pass: a failure or a stop.
// Pieces after it need no work, as the pass ends there whatever they give.
class FirstEnd {
 public:
  explicit FirstEnd(size_t none) : at_(none) {}
  bool passed(size_t piece) const { return piece > at_.load(std::memory_order_relaxed); }
  void note(size_t piece) {
    size_t seen = at_.load(std::memory_order_relaxed);
    while (piece < seen && !at_.compare_exchange_weak(seen, piece, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<size_t> at_;
};

// Batches folded on a thread of its own in the order they are handed over,
// so that an ordered fold hands one of its steps off and goes on: what the
// lane fills ends as if each batch had been folded where it was handed
// over. At most `most_waiting` (at least 1) batches wait; handing over more
// waits for room. The fold may not throw; what it fills is the caller's
// again once finish() returns.
template <class Batch>
class OrderedLane {
 public:
  OrderedLane(std::function<void(Batch&)> fold, size_t most_waiting)
      : fold_(std::move(fold)), most_waiting_(std::max<size_t>(most_waiting, 1)), thread_([this] { run(); }) {}
  ~OrderedLane() { finish(); }
  OrderedLane(const OrderedLane&) = delete;
  OrderedLane& operator=(const OrderedLane&) = delete;

  void push(Batch batch) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_.size() < most_waiting_; });
    waiting_.push_back(std::move(batch));
    changed_.notify_all();
  }
  // Returns once every batch handed over is folded.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !waiting_.empty() || finishing_; });
      if (waiting_.empty()) return;
      Batch batch = std::move(waiting_.front());
      waiting_.pop_front();
      changed_.notify_all();
      lock.unlock();
      fold_(batch);
      lock.lock();
    }
  }

  std::function<void(Batch&)> fold_;
  const size_t most_waiting_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> waiting_;
  bool finishing_ = false;
  std::thread thread_;  // last: started once the rest is in place
};

// WorkerPool::run_in_order with `ahead_per_thread` pieces waiting per thread;
// without a pool each piece is prepared and applied in turn on the calling
// thread, so both take one path.
inline void run_pieces_in_order(WorkerPool* pool, size_t n, size_t ahead_per_thread,
                                const std::function<void(size_t)>& prepare,
                                const std::function<void(size_t)>& apply) {
  if (pool) {
    pool->run_in_order(n, ahead_per_thread * pool->parallelism(), prepare, apply);
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    prepare(i);
    apply(i);
  }
}

}  // namespace tq::workers
