// WriteBatches: short writes of many threads under one exclusive hold of a
// shared store. A writer that finds no batch waiting for the store starts
// one and joins the store's line for it; writers that come while it waits
// join that batch instead of the line, and once the store is granted its
// writes run one after the other under the one hold. Writers that come
// while they run join as well, up to kMostWritesInOneHold in all, so that
// a writer a moment late is not sent behind the readers that queued
// meanwhile; then the batch is closed, and later writers start the next
// one, behind whoever queued, so readers wait for at most one bounded
// batch ahead of them. Every write leaves its flush to the end of the
// hold: the writer that took the store waits for the batch's groups after
// giving it back, and answers the others once they are on disk, so a batch
// shares its flush as well as its hold, and its flush is shared with other
// batches' when they meet.
// Without batching, writers that each queue behind the readers of the one
// before them take turns with those readers one by one, however short
// their own writes are.
//
// Owns only the list of waiting writes; the store and its lock are the
// SharedStore's. Thread-safe; blocking, so never on a runtime thread.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "base/engine_error.h"
#include "engine/lock_holders.h"

namespace tq::engine {

class SharedStore;
class Store;

class WriteBatches {
 public:
  using Write = std::function<void(Store&)>;

  WriteBatches() = default;
  WriteBatches(const WriteBatches&) = delete;
  WriteBatches& operator=(const WriteBatches&) = delete;

  // Runs `write` on the store under an exclusive hold registered as
  // `holder` (the hold of the batch it joins), then waits until every group
  // it committed is on disk. OK means durable, or nothing was committed; a
  // failed flush has poisoned the store. An exception thrown by `write`
  // reaches this caller and no other writer of the batch.
  EngineStatus run(SharedStore& shared, const HolderKind& holder, const Write& write);

  // Writes handed in that wait for their batch's hold, or for their turn
  // in the hold they joined, for tests.
  size_t waiting() const;

  // The bound on one hold's writes, for the readers queued behind it.
  static constexpr size_t kMostWritesInOneHold = 32;

 private:
  struct Entry;
  struct Batch {
    std::vector<Entry*> entries;
  };

  mutable std::mutex mu_;
  // The batch whose hold is still being waited for; joinable.
  Batch* open_ = nullptr;
  // The batch whose writes run under its hold; joinable while not null.
  Batch* running_ = nullptr;
  size_t waiting_ = 0;
};

}  // namespace tq::engine
