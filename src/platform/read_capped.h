// Bounded reads of a stream descriptor (a child's output pipe): everything up
// to end of file, but never more than a cap held in memory, so a child that
// writes without end cannot exhaust ours. Owns nothing; the caller keeps the
// descriptor and decides what to do with a cut-off stream.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"
#include "platform/platform_error.h"
#include "platform/unique_fd.h"

namespace tq::platform {

struct CappedRead {
  std::string data;        // at most the cap
  bool truncated = false;  // the stream held more than the cap; the rest is left unread
};

// Reads `fd` until end of file or until `cap` bytes are held. A stream of
// exactly `cap` bytes is not truncated: one more byte is looked for before
// saying so. Blocks as the descriptor does; retries on EINTR.
Result<CappedRead, PlatformError> read_capped(int fd, std::size_t cap);
Result<CappedRead, PlatformError> read_capped(const UniqueFd& fd, std::size_t cap);

}  // namespace tq::platform
