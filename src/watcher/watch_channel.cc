/*
 * Passes messages from senders to a single receiver through a deque in a ChannelState that both
 * ends hold by shared pointer, so either side may go first. The flags and the queue change only
 * under the state's mutex, and whatever can end a wait notifies afterwards. The receiver drains
 * what is queued before it reports a disconnect, unless close has emptied the queue.
 */
#include "watcher/watch_channel.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/time.h"

namespace tq::watcher {

struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<WatchMessage> queue;
  // Ends the receiver's waits; refusing a send is left to the two flags below.
  bool senders_gone = false;
  bool closed = false;
  bool receiver_gone = false;
};

struct WatchSender::End {
  std::shared_ptr<ChannelState> state;
  // Copies of a sender share one End, so this runs once, when the last copy goes; the queue is
  // left for the receiver to drain.
  ~End() {
    {
      std::lock_guard lock(state->mutex);
      state->senders_gone = true;
    }
    state->ready.notify_all();
  }
};

bool WatchSender::send(WatchMessage message) const {
  ChannelState& state = *end_->state;
  {
    std::lock_guard lock(state.mutex);
    if (state.receiver_gone || state.closed) return false;
    state.queue.push_back(std::move(message));
  }
  state.ready.notify_one();
  return true;
}

void WatchSender::close() const {
  ChannelState& state = *end_->state;
  {
    std::lock_guard lock(state.mutex);
    // A stop: what is still queued is dropped, so the receiver sees the end
    // at its next wait even while notices keep coming.
    state.senders_gone = true;
    state.closed = true;
    state.queue.clear();
  }
  state.ready.notify_all();
}

WatchReceiver::~WatchReceiver() {
  // A moved-from receiver holds a null state and has no channel to mark.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->queue.clear();
}

Received WatchReceiver::receive(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(state_->mutex);
  const auto ready = [&] { return !state_->queue.empty() || state_->senders_gone; };
  if (deadline) {
    // The predicate is tested again at the deadline, so a message queued by then is still
    // returned, and a deadline already past polls without blocking.
    if (!state_->ready.wait_until(lock, *deadline, ready)) return Received{Received::Kind::kTimeout, {}};
  } else {
    state_->ready.wait(lock, ready);
  }
  // Messages sent before the last sender went are still delivered.
  if (state_->queue.empty()) return Received{Received::Kind::kDisconnected, {}};
  Received out{Received::Kind::kMessage, std::move(state_->queue.front())};
  state_->queue.pop_front();
  return out;
}

Received WatchReceiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  if (state_->queue.empty())
    return Received{state_->senders_gone ? Received::Kind::kDisconnected : Received::Kind::kTimeout, {}};
  Received out{Received::Kind::kMessage, std::move(state_->queue.front())};
  state_->queue.pop_front();
  return out;
}

std::pair<WatchSender, WatchReceiver> make_watch_channel() {
  auto state = std::make_shared<ChannelState>();
  WatchSender sender;
  sender.end_ = std::make_shared<WatchSender::End>();
  sender.end_->state = state;
  return {std::move(sender), WatchReceiver(std::move(state))};
}

WatchInbox::Clock::time_point ChannelInbox::now() { return Clock::now(); }

uint64_t ChannelInbox::unix_ms() { return base::now_unix_ms(); }

Received ChannelInbox::receive(std::optional<Clock::time_point> deadline) { return receiver_.receive(deadline); }

Received ChannelInbox::try_receive() { return receiver_.try_receive(); }

void ChannelInbox::pause(Clock::duration duration) { std::this_thread::sleep_for(duration); }

}  // namespace tq::watcher
