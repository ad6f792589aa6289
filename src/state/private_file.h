// Files that hold secrets or personal state (the user's key list, the
// account state, the synced-keys state, the sync position): created
// owner-only (0600) through a uniquely named temporary file and a rename,
// inside folders that this module creates owner-only (0700). Touches only
// the file it is given, its temporary names and the missing folders above it.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/atomic_file.h"
#include "base/result.h"

namespace tq::state {

// Creates the folder and every missing folder above it, each owner-only.
// Folders that already exist keep their permissions.
Status<base::FileError> create_private_folders(const std::filesystem::path& folder);

// Replaces the file with bytes: its folder created owner-only when missing,
// the file written owner-only under a unique temporary name, flushed and
// renamed over the target, so that two writers never share a temporary file.
Status<base::FileError> write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tq::state
