// The store folder's sync files (the journal, the meta and scope files and
// the open marker) as the store's FileSystem holds them, so that they live
// on the same disk as the store and a test's power-cut file system reaches
// them: read whole, replaced whole (a unique temporary beside the file,
// flushed, renamed over it, the folder flushed, so a crash leaves the old
// file or the new one), appended at the end, cut short, set aside under a
// ".corrupt-<n>" name. Errors are Io with the file system's own text. The
// formats are their owners'; touches only the paths it is handed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "store/file_system.h"

namespace tq::sync {

// The file's bytes as text; a missing file is Io of kind NotFound.
EngineResult<std::string> read_sync_file(const std::filesystem::path& path, store::FileSystem& files);

// Whether the path names a file or folder.
EngineResult<bool> sync_file_exists(const std::filesystem::path& path, store::FileSystem& files);

// Replaces `dir`/`name` by `text`; on failure the old file is in place.
EngineStatus replace_sync_file(const std::filesystem::path& dir, std::string_view name, std::string_view text,
                               store::FileSystem& files);

// Writes `bytes` after the file's last byte, without flushing; never
// creates the file.
EngineStatus append_to_sync_file(const std::filesystem::path& path, std::string_view bytes, store::FileSystem& files);

// Cuts the file to its first `length` bytes and flushes it.
EngineStatus cut_sync_file(const std::filesystem::path& path, uint64_t length, store::FileSystem& files);

// Creates an empty file and flushes the folder, so that it is there after
// a crash; a file already there is kept as it is.
EngineStatus create_empty_sync_file(const std::filesystem::path& path, store::FileSystem& files);

// Renames the file to "<path>.corrupt-<n>", n being the first number from
// `first_n` on that names nothing yet, flushes the folder and gives the new
// path. A name that exists is never overwritten.
EngineResult<std::filesystem::path> set_aside_sync_file(const std::filesystem::path& path, uint64_t first_n,
                                                        store::FileSystem& files);

}  // namespace tq::sync
