// In-process channels between threads of the model runtime: an unbounded
// first-in first-out channel with many senders and one receiver, and a
// one-shot reply slot. Either end notices when the other is gone: a receiver
// sees the channel end once every sender is dropped, and a send fails once
// the receiver is dropped (the items still queued are dropped with it).
// Owns only the items in flight.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tq::models {

template <typename T>
class ChannelState {
 public:
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  size_t senders = 0;
  bool receiver_gone = false;
};

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (or this sender is empty); the item is dropped.
  bool send(T item) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return false;
      state_->items.push_back(std::move(item));
    }
    state_->ready.notify_one();
    return true;
  }

  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->ready.notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

enum class RecvStatus { kItem, kTimeout, kClosed };

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item, waiting as long as it takes; none once every sender is
  // gone and nothing is queued.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return take_locked();
  }

  // The next item if one is queued now, without waiting.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // Waits at most `timeout` for the next item.
  RecvStatus recv_for(std::chrono::milliseconds timeout, std::optional<T>& out) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout, [&] { return !state_->items.empty() || state_->senders == 0; });
    out = take_locked();
    if (out) return RecvStatus::kItem;
    return state_->senders == 0 ? RecvStatus::kClosed : RecvStatus::kTimeout;
  }

  // Drops the receiving end and everything still queued.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->items);
    }
    state_.reset();
  }

  bool valid() const { return state_ != nullptr; }

 private:
  std::optional<T> take_locked() {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    return item;
  }

  std::shared_ptr<ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// A reply slot for exactly one answer. The receiver learns whether the
// answer came or the sender was dropped without one.
template <typename T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        drop();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { drop(); }

    // False when the receiver is gone; the value is dropped.
    bool send(T value) {
      if (!state_) return false;
      bool delivered = false;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_gone) {
          state_->value.emplace(std::move(value));
          delivered = true;
        }
        state_->sender_gone = true;
      }
      state_->ready.notify_all();
      state_.reset();
      return delivered;
    }

   private:
    void drop() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
      }
      state_->ready.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }

    // The answer, or none when the sender went away without one.
    std::optional<T> wait() {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait(lock, [&] { return state_->sender_gone; });
      return std::move(state_->value);
    }

    // Waits at most `timeout`: the status says whether the answer came,
    // the time ran out, or the sender went away without one.
    RecvStatus wait_for(std::chrono::milliseconds timeout, std::optional<T>& out) {
      std::unique_lock lock(state_->mutex);
      if (!state_->ready.wait_for(lock, timeout, [&] { return state_->sender_gone; })) return RecvStatus::kTimeout;
      out = std::move(state_->value);
      return out ? RecvStatus::kItem : RecvStatus::kClosed;
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace tq::models
