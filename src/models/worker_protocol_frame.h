// The frame layout of the model worker protocol on a byte stream (a pipe):
// a 4-byte little-endian body length of at most 64 MiB, one kind byte, then
// the body. Both the worker and the daemon's worker client read and write
// frames with these two functions. Touches only the descriptor it is given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tq::models {

inline constexpr uint32_t kMaxFrameBody = 67108864;  // 64 MiB
inline constexpr std::string_view kFrameTooLarge = "frame larger than the 64 MiB limit";

enum class WorkerFrameKind : uint8_t {
  Request = 1,
  Reply = 2,
  Fault = 3,
  Cancel = 4,
  Hello = 5,
};

struct WorkerFrame {
  uint8_t kind = 0;
  std::string body;
};

struct FrameError {
  enum class Kind { kEndOfInput, kIo, kTooLarge };
  Kind kind = Kind::kIo;
  std::string message;
};

// Reads one whole frame; a partial frame is never returned. A length over
// the limit fails before the kind byte is read. The kind is not judged.
Result<WorkerFrame, FrameError> read_worker_frame(int fd);

// Writes length, kind and body, in full; a body over the limit is refused
// without writing anything.
Status<FrameError> write_worker_frame(int fd, uint8_t kind, std::string_view body);

}  // namespace tq::models
