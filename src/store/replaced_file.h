// Small store files that are read whole and replaced whole: read back into
// memory through the FileSystem, and written to a unique temporary file
// beside the target, flushed, renamed over it and the folder flushed, so a
// crash at any point leaves the old file or the new one and never a mix.
// Temporaries an earlier crash left behind ("<name>.<16 hex>.tmp") are
// removed before each replacement. The formats are their owners'.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "store/file_system.h"

namespace tq::store {

// The file's bytes; none when it is missing or cannot be read whole.
std::optional<std::vector<uint8_t>> read_whole_file(const fs::path& path, FileSystem& fsys);

// The file's bytes as text; the first error of opening or reading it (a
// missing file is NotFound).
IoResult<std::string> read_whole_text(const fs::path& path, FileSystem& fsys);

// Replaces `dir`/`name` with `bytes`, as replace_whole_file below does.
IoStatus replace_whole_file_with(const fs::path& dir, std::string_view name, std::string_view bytes,
                                 FileSystem& fsys);

// Replaces `dir`/`name` with what `write` puts into the new file (handed
// the file open and empty); the first error of writing, flushing or
// renaming, after which the old file is still in place.
IoStatus replace_whole_file(const fs::path& dir, std::string_view name,
                            const std::function<IoStatus(WritableFile&)>& write, FileSystem& fsys);

}  // namespace tq::store
