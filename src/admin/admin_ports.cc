#include "admin/admin_ports.h"

namespace tq::admin {

void SyncReplySlot::answer(Answer answer) {
  std::lock_guard lock(mutex_);
  if (answer_ || closed_) return;
  answer_ = std::move(answer);
  changed_.notify_all();
}

void SyncReplySlot::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

SyncReplySlot::WaitEnd SyncReplySlot::wait(std::chrono::milliseconds limit, const std::stop_token& stop,
                                           std::optional<Answer>* out) {
  // Wakes the wait when the connection ends, so that a dropped call gives
  // its blocking thread back at once instead of after the full limit. Made
  // before the lock is taken (it runs at once when the stop came first) and
  // given up after it is released.
  std::stop_callback on_stop(stop, [this] {
    std::lock_guard inner(mutex_);
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  const bool ended = changed_.wait_for(lock, limit, [&] { return answer_ || closed_ || stop.stop_requested(); });
  if (answer_) {
    *out = std::move(answer_);
    answer_.reset();
    closed_ = true;
    return WaitEnd::kAnswered;
  }
  if (closed_) return WaitEnd::kClosed;
  if (ended) return WaitEnd::kStopped;
  return WaitEnd::kTimedOut;
}

}  // namespace tq::admin
