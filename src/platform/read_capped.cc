/*
 * Reads a descriptor into memory piece by piece until end of file or the cap, then tries for one
 * more byte to tell an exact fit from a cut-off stream.
 */
#include "platform/read_capped.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tq::platform {

namespace {

constexpr std::size_t kChunkBytes = 65536;

// One read(2), retried on EINTR: the count, 0 at end of file.
Result<std::size_t, PlatformError> read_some(int fd, char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return make_err(last_os_error());
  }
}

}  // namespace

Result<CappedRead, PlatformError> read_capped(int fd, std::size_t cap) {
  CappedRead out;
  while (out.data.size() < cap) {
    std::size_t want = std::min(kChunkBytes, cap - out.data.size());
    std::size_t had = out.data.size();
    // The string grows to make room and is cut back to what arrived: 10 bytes held and 100 read
    // leave 110, with no padding for the next piece to land after.
    out.data.resize(had + want);
    auto got = read_some(fd, out.data.data() + had, want);
    if (!got.ok()) return make_err(std::move(got).error());
    out.data.resize(had + *got);
    if (*got == 0) return out;
  }
  // With a cap of 0 the loop is skipped and this read alone decides. The byte it takes is not
  // kept.
  char extra = 0;
  TQ_ASSIGN_OR_RETURN(std::size_t more, read_some(fd, &extra, 1));
  out.truncated = more > 0;
  return out;
}

Result<CappedRead, PlatformError> read_capped(const UniqueFd& fd, std::size_t cap) { return read_capped(fd.get(), cap); }

}  // namespace tq::platform
