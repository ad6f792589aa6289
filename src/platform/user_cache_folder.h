// The user's cache folder, where toolkits keep what they can make again (a
// web view's caches under its program's name). Reads the environment on
// every call; creates nothing.
#pragma once

#include <filesystem>
#include <optional>

namespace tq::platform {

// $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache (the home
// folder as home_dir finds it). None without a home folder.
std::optional<std::filesystem::path> user_cache_dir();

}  // namespace tq::platform
