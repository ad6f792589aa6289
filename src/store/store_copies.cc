/*
 * Builds sibling paths by appending to the whole path string; aside_name_prefix must match the
 * name aside_path_of gives, less its digits.
 */
#include "store/store_copies.h"

namespace tq::store {

namespace fs = std::filesystem;

fs::path migration_path_of(const fs::path& source) { return fs::path(source.string() + ".migrating"); }

fs::path aside_path_of(const fs::path& source, uint64_t unix_ms) {
  return fs::path(source.string() + ".pre-migration-" + std::to_string(unix_ms));
}

std::string aside_name_prefix(const fs::path& source) { return source.filename().string() + ".pre-migration-"; }

}  // namespace tq::store
