/*
 * Groups the fsyncs of a write log under one mutex. appended and sealed note which files hold
 * unflushed groups; wait_durable either sleeps while another caller flushes or takes those files
 * and flushes them itself, with the mutex released. A failure is kept for good and answers later
 * waits past the mark.
 */
#include "store/durable_mark.h"

#include <algorithm>
#include <utility>

namespace tq::store {

void DurableMark::appended(uint64_t lsn, std::shared_ptr<WritableFile> active) {
  std::lock_guard guard(mu_);
  appended_ = std::max(appended_, lsn);
  ++noted_since_flush_;
  if (active_ != active) active_ = std::move(active);
}

void DurableMark::sealed(std::shared_ptr<WritableFile> segment) {
  std::lock_guard guard(mu_);
  // Dropping the file from active_ keeps the next flush from syncing it twice.
  if (active_ == segment) active_.reset();
  sealed_.push_back(std::move(segment));
}

std::optional<std::pair<std::string, EngineError>> DurableMark::flush(
    std::vector<std::shared_ptr<WritableFile>>& sealed, WritableFile* active) {
  for (auto& file : sealed) {
    if (auto st = file->sync(); !st.ok())
      return std::make_pair("fsync of a rolled-over segment file failed: " + st.error().text(),
                            EngineError::io(st.error()));
    file.reset();  // a sealed segment is never written again: let it close
  }
  if (active) {
    if (auto st = active->sync(); !st.ok())
      return std::make_pair("fsync of the active segment file failed: " + st.error().text(),
                            EngineError::io(st.error()));
  }
  return std::nullopt;
}

EngineStatus DurableMark::wait_durable(uint64_t lsn) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Tested before failure_, so a wait for a group already on disk still succeeds after a later
    // flush failed.
    if (durable_ >= lsn) return {};
    if (failure_) return make_err(*failure_);
    if (!flushing_) break;
    flush_done_.wait(lock);
  }
  // This flush carries every group noted so far, not only the caller's:
  // whoever appended behind it while the last flush ran shares this one.
  flushing_ = true;
  // Taken before unlocking, since groups appended during the flush may miss it. If 6 and 7 are
  // noted, the mark goes to 7 with carried 2; an 8 arriving meanwhile waits for the next flush.
  const uint64_t target = appended_;
  const uint64_t carried = std::exchange(noted_since_flush_, 0);
  std::vector<std::shared_ptr<WritableFile>> sealed = std::move(sealed_);
  sealed_.clear();
  std::shared_ptr<WritableFile> active = active_;
  lock.unlock();
  auto failed = flush(sealed, active.get());
  lock.lock();
  flushing_ = false;
  if (failed) {
    if (!failure_) {
      failure_text_ = std::move(failed->first);
      failure_ = std::move(failed->second);
    }
  } else {
    durable_ = std::max(durable_, target);
    ++flushes_;
    last_flush_carried_ = carried;
  }
  flush_done_.notify_all();
  if (durable_ >= lsn) return {};
  // Reached only after a failed flush, given that lsn was noted: a successful one moves the mark
  // to target, which is at least lsn.
  return make_err(*failure_);
}

EngineStatus DurableMark::wait_all_durable() { return wait_durable(appended_lsn()); }

bool DurableMark::alone() const {
  std::lock_guard guard(mu_);
  return !flushing_ && durable_ >= appended_ && last_flush_carried_ <= 1;
}

bool DurableMark::has_unflushed() const {
  std::lock_guard guard(mu_);
  return durable_ < appended_;
}

uint64_t DurableMark::appended_lsn() const {
  std::lock_guard guard(mu_);
  return appended_;
}

uint64_t DurableMark::durable_lsn() const {
  std::lock_guard guard(mu_);
  return durable_;
}

uint64_t DurableMark::flushes() const {
  std::lock_guard guard(mu_);
  return flushes_;
}

std::optional<std::string> DurableMark::failure() const {
  std::lock_guard guard(mu_);
  return failure_text_;
}

}  // namespace tq::store
