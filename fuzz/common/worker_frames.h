// Frames of the model worker protocol for the fuzz targets: reading every
// frame of a byte stream with the protocol's own frame reader (through a
// memory descriptor), and writing seed streams with its own writers.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/common/memory_file.h"
#include "models/worker_protocol_frame.h"

namespace tq::fuzz {

struct FrameStream {
  std::vector<models::WorkerFrame> frames;
  // Where each frame began, and where reading stopped.
  std::vector<uint64_t> offsets;
  uint64_t stopped_at = 0;
  models::FrameError end;
};

inline FrameStream read_frames(std::string_view bytes) {
  FrameStream out;
  const int fd = memory_fd(bytes);
  for (;;) {
    const uint64_t at = static_cast<uint64_t>(lseek(fd, 0, SEEK_CUR));
    auto frame = models::read_worker_frame(fd);
    if (!frame.ok()) {
      out.stopped_at = at;
      out.end = frame.error();
      break;
    }
    out.offsets.push_back(at);
    out.frames.push_back(std::move(frame).value());
  }
  close(fd);
  return out;
}

// One frame as the protocol's writer puts it on a stream.
inline std::string framed(uint8_t kind, std::string_view body) {
  const int fd = memfd_create("tq-fuzz-frame", MFD_CLOEXEC);
  if (fd < 0 || !models::write_worker_frame(fd, kind, body).ok()) std::abort();
  std::string out = memory_fd_contents(fd);
  close(fd);
  return out;
}

}  // namespace tq::fuzz
