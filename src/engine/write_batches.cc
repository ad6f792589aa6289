#include "engine/write_batches.h"

#include "engine/shared_store.h"

namespace tq::engine {

struct WriteBatches::Entry {
  const Write* write = nullptr;
  bool done = false;
  std::exception_ptr thrown;
  EngineStatus durable;
};

EngineStatus WriteBatches::run(SharedStore& shared, const HolderKind& holder, const Write& write) {
  Entry mine;
  mine.write = &write;
  std::unique_lock lock(mu_);
  ++waiting_;
  if (open_) {
    open_->entries.push_back(&mine);
    done_.wait(lock, [&] { return mine.done; });
  } else {
    Batch batch;
    batch.entries.push_back(&mine);
    open_ = &batch;
    lock.unlock();
    HeldStoreGuard held = shared.blocking_write_as(holder);
    lock.lock();
    open_ = nullptr;
    waiting_ -= batch.entries.size();
    const std::vector<Entry*> entries = std::move(batch.entries);
    lock.unlock();

    held.leave_flush_to_release();
    std::vector<bool> appended(entries.size(), false);
    for (size_t i = 0; i < entries.size(); ++i) {
      const uint64_t before = held.appended_lsn();
      try {
        (*entries[i]->write)(*held);
      } catch (...) {
        entries[i]->thrown = std::current_exception();
      }
      appended[i] = held.appended_lsn() != before;
    }
    // The batch's writers are woken once, when their groups are on disk,
    // rather than once for the release and again for the flush.
    const HeldStoreGuard::DurableDue due = held.release_leaving_wait();
    const EngineStatus durable = due.wait();

    lock.lock();
    for (size_t i = 0; i < entries.size(); ++i) {
      if (appended[i]) entries[i]->durable = durable;
      entries[i]->done = true;
    }
    done_.notify_all();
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
