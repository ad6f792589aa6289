#include "engine/write_batches.h"

#include "engine/shared_store.h"

namespace tq::engine {

struct WriteBatches::Entry {
  const Write* write = nullptr;
  bool done = false;
  // Its own, so that the end of a batch wakes that batch's writers and
  // none of the writers still waiting for later batches.
  std::condition_variable woken;
  std::exception_ptr thrown;
  EngineStatus durable;
};

EngineStatus WriteBatches::run(SharedStore& shared, const HolderKind& holder, const Write& write) {
  Entry mine;
  mine.write = &write;
  std::unique_lock lock(mu_);
  ++waiting_;
  Batch* joinable = open_ ? open_ : running_;
  if (joinable) {
    joinable->entries.push_back(&mine);
    if (joinable == running_ && running_->entries.size() >= kMostWritesInOneHold) running_ = nullptr;
    mine.woken.wait(lock, [&] { return mine.done; });
  } else {
    Batch batch;
    batch.entries.push_back(&mine);
    open_ = &batch;
    lock.unlock();
    HeldStoreGuard held = shared.blocking_write_as(holder);
    lock.lock();
    open_ = nullptr;
    if (batch.entries.size() < kMostWritesInOneHold) running_ = &batch;
    held.leave_flush_to_release();
    // Writers that come while the batch runs join it, until it finds none
    // left to run: they are written under this hold instead of queueing
    // behind the readers that came meanwhile.
    std::vector<bool> appended;
    for (size_t next = 0; next < batch.entries.size();) {
      const std::vector<Entry*> round(batch.entries.begin() + static_cast<std::ptrdiff_t>(next), batch.entries.end());
      next = batch.entries.size();
      waiting_ -= round.size();
      lock.unlock();
      for (Entry* entry : round) {
        const uint64_t before = held.appended_lsn();
        try {
          (*entry->write)(*held);
        } catch (...) {
          entry->thrown = std::current_exception();
        }
        appended.push_back(held.appended_lsn() != before);
      }
      lock.lock();
      if (next == batch.entries.size() && running_ == &batch) running_ = nullptr;
    }
    lock.unlock();
    // The batch's writers are woken once, when their groups are on disk,
    // rather than once for the release and again for the flush.
    const HeldStoreGuard::DurableDue due = held.release_leaving_wait();
    const EngineStatus durable = due.wait();

    lock.lock();
    for (size_t i = 0; i < batch.entries.size(); ++i) {
      Entry* entry = batch.entries[i];
      if (appended[i]) entry->durable = durable;
      entry->done = true;
      // Under the lock: the entry lives on its writer's stack, and the
      // writer cannot leave before the lock is given back.
      entry->woken.notify_one();
    }
  }
  lock.unlock();
  if (mine.thrown) std::rethrow_exception(mine.thrown);
  return mine.durable;
}

size_t WriteBatches::waiting() const {
  std::lock_guard guard(mu_);
  return waiting_;
}

}  // namespace tq::engine
