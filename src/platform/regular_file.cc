#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/unique_fd.h"

namespace tq::platform {

namespace {

// One read(2), retried on EINTR: the count, 0 at end of file.
Result<std::size_t, PlatformError> read_some(int fd, uint8_t* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return make_err(last_os_error());
  }
}

}  // namespace

Result<RegularFileRead, PlatformError> read_regular_file_capped(const std::filesystem::path& path, std::size_t cap) {
  // O_NONBLOCK: a FIFO put in the file's place must not block the open.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    const int code = errno;
    if (code == ELOOP) return make_err(os_error_with_message(ELOOP, "it is a symbolic link"));
    return make_err(os_error(code));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return make_err(last_os_error());
  if (!S_ISREG(st.st_mode)) return make_err(os_error_with_message(EINVAL, "it is not a regular file"));

  RegularFileRead out;
  // The length fstat gives sizes the buffer; the read itself decides, so a
  // file that changes meanwhile is still held to the cap.
  const std::size_t expected = std::min(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), cap);
  out.bytes.resize(expected);
  std::size_t have = 0;
  for (;;) {
    if (have == out.bytes.size()) {
      if (have >= cap) break;
      out.bytes.resize(std::min(cap, std::max<std::size_t>(have * 2, 65536)));
    }
    TQ_ASSIGN_OR_RETURN(std::size_t got, read_some(fd.get(), out.bytes.data() + have, out.bytes.size() - have));
    if (got == 0) {
      out.bytes.resize(have);
      return out;
    }
    have += got;
  }
  uint8_t extra = 0;
  TQ_ASSIGN_OR_RETURN(std::size_t more, read_some(fd.get(), &extra, 1));
  out.truncated = more > 0;
  return out;
}

}  // namespace tq::platform
