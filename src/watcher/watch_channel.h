// The channel between the file watcher's event handler and the watch loop:
// unbounded, any number of senders, one receiver; a send never blocks, and
// the receiver learns that the channel is disconnected once every sender is
// gone. WatchInbox is what the loop waits on: the channel together with the
// clock that times its waits, so tests can run the loop on a clock of their
// own. Owns the queue; touches nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tq::watcher {

struct WatchMessage {
  enum class Kind : uint8_t { kPaths, kError };
  Kind kind = Kind::kPaths;
  // Changed paths; an empty list asks for a full walk (the registry file
  // changed, or the file watcher lost track).
  std::vector<std::filesystem::path> paths;
  std::string error;  // kError: the watcher's error in display form

  static WatchMessage changed(std::vector<std::filesystem::path> paths) {
    return WatchMessage{Kind::kPaths, std::move(paths), {}};
  }
  static WatchMessage failed(std::string error) { return WatchMessage{Kind::kError, {}, std::move(error)}; }
};

struct Received {
  enum class Kind : uint8_t { kMessage, kTimeout, kDisconnected };
  Kind kind = Kind::kTimeout;
  WatchMessage message;
};

struct ChannelState;

// Copies share one sending end; the channel disconnects when the last copy
// is gone.
class WatchSender {
 public:
  // False when the receiver is gone.
  bool send(WatchMessage message) const;
  // Disconnects the channel now, as if every sender were gone, dropping
  // what is still queued; later sends are refused (how the watcher is
  // stopped).
  void close() const;

 private:
  friend std::pair<WatchSender, class WatchReceiver> make_watch_channel();
  struct End;
  std::shared_ptr<End> end_;
};

class WatchReceiver {
 public:
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;
  ~WatchReceiver();

  // The next message, waiting at most until the deadline (none: no limit).
  Received receive(std::optional<std::chrono::steady_clock::time_point> deadline);
  // A message already waiting; kTimeout when there is none.
  Received try_receive();

 private:
  friend std::pair<WatchSender, WatchReceiver> make_watch_channel();
  explicit WatchReceiver(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<ChannelState> state_;
};

std::pair<WatchSender, WatchReceiver> make_watch_channel();

// The loop's messages and time.
class WatchInbox {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~WatchInbox() = default;

  virtual Clock::time_point now() = 0;
  // Wall-clock Unix milliseconds, 0 before 1970.
  virtual uint64_t unix_ms() = 0;
  // The next message, waiting at most until the deadline (none: no limit).
  virtual Received receive(std::optional<Clock::time_point> deadline) = 0;
  // A message already waiting; kTimeout when there is none.
  virtual Received try_receive() = 0;
  virtual void pause(Clock::duration duration) = 0;
};

// The receiver on the system's clocks.
class ChannelInbox final : public WatchInbox {
 public:
  explicit ChannelInbox(WatchReceiver receiver) : receiver_(std::move(receiver)) {}

  Clock::time_point now() override;
  uint64_t unix_ms() override;
  Received receive(std::optional<Clock::time_point> deadline) override;
  Received try_receive() override;
  void pause(Clock::duration duration) override;

 private:
  WatchReceiver receiver_;
};

}  // namespace tq::watcher
