// Finding the torn copies that recovery leaves in a store folder: the cut
// off tails of segments, kept as "<segment file>.torn" or ".torn.N" for a
// person to look at. Reads the folder's listing through the given file
// system; touches no file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/file_system.h"

namespace tq::store {

// The name holds ".tqseg.torn" anywhere (a suffix after it still counts).
bool is_torn_copy_name(std::string_view name);

// The names (not paths) of the folder's torn copies in ascending byte
// order; none when the folder cannot be listed.
std::vector<std::string> torn_copy_names(const std::filesystem::path& dir, FileSystem& fsys);

}  // namespace tq::store
