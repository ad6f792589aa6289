// An owned file descriptor that is closed exactly once. Every descriptor that
// src/platform opens is close-on-exec and handed out wrapped in this.
#pragma once

#include "base/result.h"
#include "platform/platform_error.h"

namespace tq::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A close-on-exec duplicate numbered 3 or above, so it can never land on a
// standard stream slot. Used to hand a listening or connected descriptor to a
// library that closes what it owns (Asio's assign()).
Result<UniqueFd, PlatformError> duplicate_fd(int fd);

}  // namespace tq::platform
