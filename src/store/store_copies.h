// The names of the copies of a store folder that a re-embed makes beside it:
// "<store>.migrating", the new store while it is written, and
// "<store>.pre-migration-<unix ms>", the original kept after the swap. The
// re-embed names them here and the uninstaller finds them here, so both
// always mean the same folders. Pure: reads nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tq::store {

std::filesystem::path migration_path_of(const std::filesystem::path& source);
std::filesystem::path aside_path_of(const std::filesystem::path& source, uint64_t unix_ms);
// The aside folder's name without its timestamp: "<source name>.pre-migration-".
std::string aside_name_prefix(const std::filesystem::path& source);

}  // namespace tq::store
