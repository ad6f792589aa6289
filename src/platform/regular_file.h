// Reading a file named by outside input (a manifest entry, say) so that the
// name cannot lead the read elsewhere: the last path component is never
// followed when it is a symbolic link, anything but a regular file is
// refused before a byte is read (a FIFO cannot hang the reader), and the
// read stops at a cap, so a file that grew cannot exhaust memory. Owns
// nothing beyond the descriptor it opens and closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/result.h"
#include "platform/platform_error.h"

namespace tq::platform {

struct RegularFileRead {
  std::vector<uint8_t> bytes;  // at most the cap
  bool truncated = false;      // the file held more than the cap
};

// The file's bytes up to `cap`. A symbolic link gives ELOOP with the
// message "it is a symbolic link"; a folder, device, FIFO or socket gives
// EINVAL with "it is not a regular file"; other failures the system's text.
Result<RegularFileRead, PlatformError> read_regular_file_capped(const std::filesystem::path& path, std::size_t cap);

}  // namespace tq::platform
