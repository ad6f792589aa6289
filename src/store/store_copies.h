// The names of the copies of a store folder that a re-embed makes beside it:
// "<store>.migrating", the new store while it is written, and
// "<store>.pre-migration-<unix ms>", the original kept after the swap; and
// of the note the swapped copy carries. The re-embed names them here and
// the uninstaller and the daemon find them here, so all mean the same
// folders and file. Pure: reads nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tq::store {

std::filesystem::path migration_path_of(const std::filesystem::path& source);
std::filesystem::path aside_path_of(const std::filesystem::path& source, uint64_t unix_ms);
// The aside folder's name without its timestamp: "<source name>.pre-migration-".
std::string aside_name_prefix(const std::filesystem::path& source);

// The note the migrated copy carries through the swap into the source path,
// naming the aside folder. A run killed after the swap leaves it, and the
// next run learns from it that the copy there is a finished re-embed; it
// goes once a run has said where the original is, or once a daemon has
// opened the store.
inline constexpr std::string_view kSwapDoneNoteName = "REEMBED-SWAPPED.txt";

}  // namespace tq::store
