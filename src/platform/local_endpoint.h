// The daemon's local endpoint, which stands for the per-user named pipe: a
// Unix domain stream socket (mode 0600) in a private folder (0700) of the
// user's runtime folder. The server binds and accepts, clients connect; all
// descriptors are blocking and close-on-exec, ready to be wrapped in an Asio
// local::stream_protocol socket or acceptor with assign() (hand Asio a
// duplicate_fd() copy where the listener object must keep its own).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/result.h"
#include "platform/file_lock.h"
#include "platform/platform_error.h"
#include "platform/unique_fd.h"

namespace tq::platform {

// "<socket_path>.lock", which the listener of `socket_path` holds for its
// life.
std::filesystem::path endpoint_lock_path(const std::filesystem::path& socket_path);

class EndpointListener {
 public:
  // Binds and listens on `socket_path`. Its folder is created 0700 when
  // missing (its parent must exist) and must be ours and private. One
  // listener per path: "<socket_path>.lock" is held for the listener's life,
  // and a socket file left by a listener that died is removed only after a
  // connect attempt shows that nobody listens on it. A live listener gives
  // EADDRINUSE.
  static Result<EndpointListener, PlatformError> listen(const std::filesystem::path& socket_path);

  EndpointListener(EndpointListener&& other) noexcept;
  EndpointListener& operator=(EndpointListener&& other) noexcept;
  EndpointListener(const EndpointListener&) = delete;
  EndpointListener& operator=(const EndpointListener&) = delete;
  // Removes the socket file (when it is still the one we bound) and releases
  // the lock.
  ~EndpointListener();

  // Waits for the next client and gives its connected socket. Gives EAGAIN
  // when the caller has made the listening descriptor non-blocking and no
  // client waits.
  Result<UniqueFd, PlatformError> accept();

  int native_handle() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  EndpointListener() = default;
  void close();

  std::filesystem::path path_;
  UniqueFd fd_;
  std::optional<FileLock> lock_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// How long a connect waits, at most, for a listener whose queue is full.
inline constexpr std::chrono::milliseconds kEndpointConnectLimit{10000};

// Connects to the endpoint at `socket_path` once: no retry, and no waiting
// beyond `limit` for a listener that takes no connection (EAGAIN then). The
// server must run as this user (checked through its credentials), else EPERM.
Result<UniqueFd, PlatformError> connect_endpoint(const std::filesystem::path& socket_path,
                                                 std::chrono::milliseconds limit = kEndpointConnectLimit);

// Connects to the daemon of `canonical_store` for this user (store_endpoint_path).
Result<UniqueFd, PlatformError> connect_store_endpoint(const std::filesystem::path& canonical_store,
                                                       std::chrono::milliseconds limit = kEndpointConnectLimit);

// True when a failed connect means that nobody listens: no socket file, or a
// socket file without a listener.
bool is_not_running_error(const PlatformError& error);

}  // namespace tq::platform
