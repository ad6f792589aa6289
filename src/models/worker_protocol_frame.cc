/*
 * Moves one length-prefixed frame at a time over a file descriptor. Reading takes the length,
 * checks it against the limit, then takes the kind byte and the body; writing checks the limit,
 * builds the whole frame in memory and hands it to a loop that copes with partial writes. No state
 * is kept between calls, so after a failed read the stream may stand in the middle of a frame.
 */
#include "models/worker_protocol_frame.h"

#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"

namespace tq::models {

namespace {

// Reads exactly n bytes; an end of input before the first byte and inside
// the bytes are both failures of the frame.
Status<FrameError> read_exact(int fd, char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, out + done, n - done);
    if (got < 0) {
      // A signal that arrives before any byte has moved is not a failure, so the same range is
      // tried again.
      if (errno == EINTR) continue;
      return make_err(FrameError{FrameError::Kind::kIo, base::os_error_text(errno)});
    }
    if (got == 0) return make_err(FrameError{FrameError::Kind::kEndOfInput, "failed to fill whole buffer"});
    done += static_cast<size_t>(got);
  }
  return {};
}

Status<FrameError> write_all(int fd, const char* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t put = ::write(fd, data + done, n - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return make_err(FrameError{FrameError::Kind::kIo, base::os_error_text(errno)});
    }
    // A pipe may take fewer bytes than offered; the next pass goes on from the first unwritten
    // byte.
    done += static_cast<size_t>(put);
  }
  return {};
}

}  // namespace

Result<WorkerFrame, FrameError> read_worker_frame(int fd) {
  unsigned char length_bytes[4];
  TQ_TRY(read_exact(fd, reinterpret_cast<char*>(length_bytes), 4));
  // The bytes are widened before shifting, so a top byte of 0x80 or more does not run into the
  // sign bit of int. Bytes 00 01 00 00 give 256.
  const uint32_t length = static_cast<uint32_t>(length_bytes[0]) | (static_cast<uint32_t>(length_bytes[1]) << 8) |
                          (static_cast<uint32_t>(length_bytes[2]) << 16) |
                          (static_cast<uint32_t>(length_bytes[3]) << 24);
  // Tested before the body is allocated, as four length bytes could ask for almost 4 GiB.
  if (length > kMaxFrameBody) return make_err(FrameError{FrameError::Kind::kTooLarge, std::string(kFrameTooLarge)});
  WorkerFrame frame;
  char kind = 0;
  TQ_TRY(read_exact(fd, &kind, 1));
  frame.kind = static_cast<uint8_t>(kind);
  frame.body.assign(length, '\0');
  TQ_TRY(read_exact(fd, frame.body.data(), length));
  return frame;
}

Status<FrameError> write_worker_frame(int fd, uint8_t kind, std::string_view body) {
  if (body.size() > kMaxFrameBody) return make_err(FrameError{FrameError::Kind::kTooLarge, std::string(kFrameTooLarge)});
  const uint32_t length = static_cast<uint32_t>(body.size());
  // One buffer, so that a frame goes out in as few writes as the pipe allows.
  std::string frame;
  frame.reserve(5 + body.size());
  frame.push_back(static_cast<char>(length & 0xff));
  frame.push_back(static_cast<char>((length >> 8) & 0xff));
  frame.push_back(static_cast<char>((length >> 16) & 0xff));
  frame.push_back(static_cast<char>((length >> 24) & 0xff));
  frame.push_back(static_cast<char>(kind));
  frame.append(body);
  return write_all(fd, frame.data(), frame.size());
}

}  // namespace tq::models
