#include "platform/user_cache_folder.h"

#include <cstdlib>

#include "platform/user_folders.h"

namespace tq::platform {

std::optional<std::filesystem::path> user_cache_dir() {
  // The XDG base-directory rules ignore a relative value.
  if (const char* set = std::getenv("XDG_CACHE_HOME"); set != nullptr && set[0] == '/') {
    return std::filesystem::path(set);
  }
  const std::optional<std::filesystem::path> home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".cache";
}

}  // namespace tq::platform
