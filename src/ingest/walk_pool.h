// A few threads sharing one stack of pending work, for walks whose items
// find more items (folders finding subfolders). The last item added is the
// first taken, so the walk stays depth-first and what items hold on to
// (their parent folder's descriptor) is released soon after.
//
// Helper threads are started from inside the walk, by the thread that
// added the work, only while work waits, so a small walk runs on the
// calling thread alone. A new thread starts with its creator's scheduling
// class, I/O priority and capabilities, so the helpers walk exactly as the
// caller would (a background caller stays in the background; a caller
// that dropped a capability cannot regain it through a helper).
//
// Owns its threads: run() returns only when every item is done and every
// helper has ended.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace tq::ingest {

// The walking threads for a machine: a few (at most 4, at least 2) so the
// folder walk overlaps its system calls without crowding the machine.
inline size_t walk_thread_count() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4);
}

template <typename Item>
class WalkPool {
 public:
  // `work(item, thread)` runs on one of the pool's threads, numbered from 0
  // (the caller of run()) to threads - 1; it may add() further items. Once
  // every item is done, `leaving(thread)` runs on each thread that was
  // started (the caller's included), all at the same time, before run()
  // returns.
  WalkPool(size_t threads, std::function<void(Item&&, size_t)> work, std::function<void(size_t)> leaving)
      : work_(std::move(work)), leaving_(std::move(leaving)), helpers_(std::max<size_t>(threads, 1) - 1) {}
  ~WalkPool() { join_helpers(); }
  WalkPool(const WalkPool&) = delete;
  WalkPool& operator=(const WalkPool&) = delete;

  // Moves every item of `items` onto the stack (leaving it empty).
  void add(std::vector<Item>& items) {
    if (items.empty()) return;
    size_t start = 0;
    {
      std::lock_guard lock(mutex_);
      for (Item& item : items) stack_.push_back(std::move(item));
      // One more helper while more than one item waits.
      if (stack_.size() > 1 && started_ < helpers_.size()) start = ++started_;
    }
    items.clear();
    wake_.notify_all();
    if (start == 0) return;
    try {
      helpers_[start - 1] = std::thread([this, start] { take_until_done(start); });
    } catch (const std::system_error&) {
      // No thread to be had: the threads already walking take its share.
    }
  }

  // Works on the calling thread until nothing is left.
  void run() {
    take_until_done(0);
    join_helpers();
  }

 private:
  void take_until_done(size_t thread) {
    while (std::optional<Item> item = take()) {
      work_(std::move(*item), thread);
      std::lock_guard lock(mutex_);
      if (--working_ == 0 && stack_.empty()) wake_.notify_all();
    }
    leaving_(thread);
  }

  // The next item; none once the stack is empty and no thread is working
  // (no item can come any more).
  std::optional<Item> take() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return !stack_.empty() || working_ == 0; });
    if (stack_.empty()) return std::nullopt;
    std::optional<Item> item(std::move(stack_.back()));
    stack_.pop_back();
    ++working_;
    return item;
  }

  void join_helpers() {
    for (std::thread& helper : helpers_) {
      if (helper.joinable()) helper.join();
    }
  }

  std::function<void(Item&&, size_t)> work_;
  std::function<void(size_t)> leaving_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Item> stack_;
  size_t working_ = 0;  // items taken and not yet done
  size_t started_ = 0;  // helpers started
  std::vector<std::thread> helpers_;
};

}  // namespace tq::ingest
