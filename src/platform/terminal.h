// Terminals: whether a standard stream is one, reading one line without
// letting it show, and the controlling terminal, where questions that need
// the person (not whatever feeds standard input) are asked. Lines are read
// a byte at a time straight into the caller's buffer, so nothing is left in
// a stream buffer of ours and the caller can wipe what it was given.
// Touches the descriptors it is given and "/dev/tty".
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "platform/platform_error.h"
#include "platform/unique_fd.h"

namespace tq::platform {

bool is_terminal(int fd);

// One line read from `fd`: its bytes without the line feed go into `into`
// while they fit; `length` counts them all, kept or not. `ended` is false
// when the input ended before a line feed.
struct LineRead {
  size_t length = 0;
  size_t kept = 0;
  bool ended = false;
};
Result<LineRead, PlatformError> read_line_into(int fd, std::span<char> into);

// Echo of the terminal at `fd` turned off (a typed line feed still shows)
// until this is dropped, or until the process is stopped by a signal that
// ends it: the terminal is put back first. Only one may be held at a time.
class HiddenInput {
 public:
  // None when `fd` is no terminal whose echo can be turned off.
  static std::optional<HiddenInput> begin(int fd);
  HiddenInput(HiddenInput&& other) noexcept;
  HiddenInput& operator=(HiddenInput&&) = delete;
  ~HiddenInput();

 private:
  explicit HiddenInput(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The process's controlling terminal, opened for reading and writing; an
// error when it has none.
Result<UniqueFd, PlatformError> open_controlling_terminal();
// Input typed at the terminal that nothing has read yet is thrown away, so
// that an answer can only be typed after the question was shown.
Status<PlatformError> discard_typed_ahead(int terminal_fd);

}  // namespace tq::platform
