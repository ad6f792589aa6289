// What a pass worked in pieces on lent threads, and folded in order, shares:
// a shelf of reusable things (readers, buffers) handed on from piece to
// piece, so that the pass neither opens its inputs nor faults in fresh
// buffers for every piece; the first piece known to end the pass, so that
// pieces after it are not worked; and the ordered run itself, on the calling
// thread alone when no threads are lent. Owns what is put on a shelf;
// touches nothing else.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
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
