// Whole-file reads and crash-safe whole-file writes for a backup
// destination. A write goes to a temporary file with a unique name, created
// exclusively and never through a link, is flushed, renamed over its target
// and the folder flushed, so the target is either its old self or complete.
// Touches only the files it is given and their temporary names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "store/file_system.h"
#include "store/segment_file.h"

namespace tq::backup {

// The temporary name of a file being written: "<name>.<16 hex digits>.tmp".
std::string temporary_name_for(std::string_view name);
// True for a name temporary_name_for() gives for some name that is_target accepts.
bool is_temporary_name_of(std::string_view name, bool (*is_target)(std::string_view));

IoResult<std::vector<uint8_t>> read_whole_file(const std::filesystem::path& path, store::FileSystem& fsys);

// Writes folder/name as described above; the folder must exist. On failure
// the temporary file is removed and the target is unchanged.
IoStatus replace_file_durably(const std::filesystem::path& folder, std::string_view name,
                              std::span<const uint8_t> bytes, store::FileSystem& fsys);

// Appends the next bytes to a file being written.
using FileAppender = std::function<EngineStatus(std::span<const uint8_t> bytes)>;

// As replace_file_durably, with the content handed out in pieces by
// `produce` through the appender it is given, so a large file never needs
// to be whole in memory. A failure of `produce` (returned as it is) also
// removes the temporary file and leaves the target unchanged.
EngineStatus replace_file_durably_streamed(const std::filesystem::path& folder, std::string_view name,
                                           const std::function<EngineStatus(const FileAppender&)>& produce,
                                           store::FileSystem& fsys);

}  // namespace tq::backup
