// A shelf of reusable things (readers, buffers) that the threads preparing
// pieces of one pass hand on from piece to piece, so that the pass neither
// opens its inputs nor faults in fresh buffers for every piece. Owns what is
// put on it; touches nothing else.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace tq::store {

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

}  // namespace tq::store
