#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace tq::platform {

namespace {

Result<UniqueFd, PlatformError> open_lock_file(const std::filesystem::path& path, LockFileOpen open) {
  int flags = O_RDWR | O_CLOEXEC | O_NOCTTY;
  if (open == LockFileOpen::kCreate) flags |= O_CREAT;
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) return make_err(last_os_error());
  return fd;
}

}  // namespace

Result<std::optional<FileLock>, PlatformError> try_lock_file(const std::filesystem::path& path,
                                                             LockFileOpen open) {
  auto opened = open_lock_file(path, open);
  if (!opened.ok()) return make_err(std::move(opened).error());
  UniqueFd fd = std::move(opened).value();
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      return std::optional<FileLock>(FileLock(path, std::move(fd)));
    }
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return make_err(last_os_error());
  }
}

Result<FileLock, PlatformError> lock_file_waiting(const std::filesystem::path& path, LockFileOpen open) {
  auto opened = open_lock_file(path, open);
  if (!opened.ok()) return make_err(std::move(opened).error());
  UniqueFd fd = std::move(opened).value();
  for (;;) {
    if (::flock(fd.get(), LOCK_EX) == 0) return FileLock(path, std::move(fd));
    if (errno == EINTR) continue;
    return make_err(last_os_error());
  }
}

}  // namespace tq::platform
