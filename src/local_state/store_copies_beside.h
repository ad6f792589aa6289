// The copies of a store folder that re-embeds left beside it, found by the
// names the re-embed gives them (store/store_copies.h): the originals it
// kept, "<store>.pre-migration-<ms>", oldest first. The daemon's model
// lookup reads their model notes and the uninstaller's farewell names them.
// Reads the listing of the store's parent folder; writes nothing.
#pragma once

#include <filesystem>
#include <vector>

namespace tq::daemon {

// Each path as `store` is written: relative to the working folder when it is.
std::vector<std::filesystem::path> kept_originals_of(const std::filesystem::path& store);

}  // namespace tq::daemon
