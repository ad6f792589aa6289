// IndexLanes: a run of commits under one exclusive hold whose full-text and
// vector index writes are taken off the committing thread. While the lanes
// are open, every commit through the store's one write path still enters
// its locations and derived fields at once, but queues what it would write
// into the full-text index and the vector index; beside() makes the writes
// queued so far on the store's worker pool, each index on one thread and in
// commit order, while the caller's next work commits more. Each index so
// sees the same changes in the same order as without the lanes, and ends
// the same: the same document numbers, postings in the same order, the same
// vector slots.
//
// The lanes are opened and finished inside the caller's exclusive hold:
// searches wait for the hold, so they find either none of the run's index
// writes or all of them. Work run beside the lanes must not read either
// index (the sync apply does not: it reads the key index and records).
// Lanes do not nest.
#pragma once

#include <functional>

#include "engine/index_writes.h"

namespace tq::engine {

class Store;

class IndexLanes {
 public:
  explicit IndexLanes(Store& store);
  // finish(): the indexes are complete before the hold can be given back.
  ~IndexLanes();
  IndexLanes(const IndexLanes&) = delete;
  IndexLanes& operator=(const IndexLanes&) = delete;

  // Runs `work` (its commits queue their index writes) while the writes
  // queued before it are made, side by side; returns when all are done.
  void beside(const std::function<void()>& work);
  // Makes every write still queued and closes the lanes: commits index at
  // once again. Calling it again does nothing.
  void finish();

 private:
  // Makes the queued writes, the two indexes side by side, beside `work`
  // when given.
  void write(QueuedIndexWrites& writes, const std::function<void()>* work);

  Store& store_;
  QueuedIndexWrites queued_;
  bool open_ = true;
};

}  // namespace tq::engine
