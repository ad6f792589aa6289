// What the store folder's files say of themselves without the store being
// read: the format versions of the segment files and of the newest
// checkpoint, and when that checkpoint was written. Reads file headers and
// metadata through the FileSystem; writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "store/checkpoint.h"
#include "store/file_system.h"

namespace tq::store {

struct FileVersions {
  // The lowest and highest format version among the segment files that
  // begin with the magic; none when there is no such file.
  std::optional<std::pair<uint16_t, uint16_t>> segments;
  // The newest checkpoint file by id; none when there is none or it cannot
  // be read.
  std::optional<CheckpointVersion> newest_checkpoint;
  // That file's modification time (Unix milliseconds); none when it cannot
  // be examined or the file system keeps no times.
  std::optional<int64_t> newest_checkpoint_modified_ms;
};

FileVersions read_file_versions(const fs::path& dir, FileSystem& fsys);

}  // namespace tq::store
