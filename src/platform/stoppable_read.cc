/*
 * Waits on the descriptor and on an eventfd that the stop callback writes to, so a stop from
 * another thread ends a poll that has no timeout.
 */
#include "platform/stoppable_read.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/unique_fd.h"

namespace tq::platform {

std::optional<ssize_t> read_unless_stopped(int fd, std::span<char> buffer, const std::stop_token& stop) {
  const UniqueFd woken(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!woken.valid()) return -1;
  // Declared after woken, so it is destroyed first; its destructor waits for a callback running on
  // another thread, which therefore still finds the eventfd open.
  const std::stop_callback wake(stop, [&woken] {
    const uint64_t one = 1;
    (void)!::write(woken.get(), &one, sizeof one);
  });
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    pollfd watched[2] = {{fd, POLLIN, 0}, {woken.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Tested before the data, so a stop wins when both are ready.
    if (watched[1].revents != 0) return std::nullopt;
    if (watched[0].revents == 0) continue;
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

}  // namespace tq::platform
