// The copies of a store folder that re-embeds left beside it, found by the
// names the re-embed gives them (store/store_copies.h): the originals it
// kept, "<store>.pre-migration-<ms>", oldest first. The daemon's model
// lookup reads their model notes and the uninstaller's farewell names them.
// Reads the listing of the store's parent folder (and of its link's
// target's); writes nothing.
#pragma once

#include <filesystem>
#include <vector>

namespace tq::daemon {

// Each path as `store` is written: relative to the working folder when it
// is. For a store folder that is a symbolic link, those beside the folder it
// leads to follow, as the real paths, since the re-embed keeps them there.
std::vector<std::filesystem::path> kept_originals_of(const std::filesystem::path& store);

}  // namespace tq::daemon
