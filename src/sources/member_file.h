// Opening a member's file again by name for a re-read: never through a
// final symbolic link, and only while the file still lies below the root it
// was found under (a file swapped for a link to elsewhere between the scan
// and the re-read is refused), then exact positioned reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/unique_fd.h"
#include "sources/source_records.h"
#include "base/engine_error.h"

namespace tq::sources {

// Opens `path` read-only. A path below a given `root` is opened without
// following a final link and its real path must still lie below the root's
// (DocumentExtraction "the member's file is no longer under its source
// root"); the root itself, or a path given without a root, is opened as is.
EngineResult<platform::UniqueFd> open_member_file(const std::filesystem::path& path,
                                                  const std::filesystem::path& root);

// Exactly `length` bytes from `offset`; a short read is UnexpectedEof.
IoResult<std::string> read_exact_at(int fd, uint64_t offset, uint64_t length);

}  // namespace tq::sources
