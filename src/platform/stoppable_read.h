// A read of a pipe or socket that a worker's stop can end while it waits,
// for threads that follow another program's output and must still end at
// their program's quit.
#pragma once

#include <span>
#include <stop_token>
#include <sys/types.h>
#include <optional>

namespace tq::platform {

// Waits until `fd` has bytes or its end, then reads them into `buffer`:
// read's result (0 at the end, -1 with errno on a failure). None when
// `stop` was asked first; then nothing was read.
std::optional<ssize_t> read_unless_stopped(int fd, std::span<char> buffer, const std::stop_token& stop);

}  // namespace tq::platform
