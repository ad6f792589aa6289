// The names in an open folder, read with getdents64 straight into a buffer
// of the caller's: no DIR stream, so no fstat, fcntl or allocation per
// folder. Owns neither the descriptor nor the buffer; the names it hands out
// live in the buffer until the next call.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "platform/platform_error.h"

namespace tq::platform {

struct FolderEntry {
  std::string_view name;  // followed by a NUL in the buffer, so name.data() is a C string
  unsigned char type;  // DT_DIR, DT_REG, DT_LNK, ..., DT_UNKNOWN where the file system does not say
};

class FolderEntries {
 public:
  // `buffer` is 8-byte aligned and holds at least one entry of the longest
  // name (a few hundred bytes); tens of kilobytes take most folders in one
  // call.
  FolderEntries(int folder_fd, std::span<char> buffer) : fd_(folder_fd), buffer_(buffer) {}

  // The next entry other than "." and ".."; none at the end. After an error
  // the listing is over.
  Result<std::optional<FolderEntry>, PlatformError> next();

 private:
  int fd_;
  std::span<char> buffer_;
  size_t filled_ = 0;
  size_t at_ = 0;
  bool ended_ = false;
};

}  // namespace tq::platform
