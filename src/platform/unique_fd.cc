#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

namespace tq::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    // close() must not be retried on EINTR on Linux: the descriptor is gone.
    ::close(fd_);
  }
  fd_ = fd;
}

Result<UniqueFd, PlatformError> duplicate_fd(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return make_err(last_os_error());
  return UniqueFd(copy);
}

}  // namespace tq::platform
