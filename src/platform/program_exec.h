// Running another program in place of this one, the way a shell finds and
// starts a command: looked up in the folders of a search path, then started
// by its path (never through a shell) with an environment built here, entry
// by entry, from this process's own. The caller keeps the buffers of the
// entries it adds and wipes them if the start fails; on success this
// process's memory is gone with it. Touches the environment and the files
// it looks at.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform_error.h"

namespace tq::platform {

// The first folder of `search_path` (":"-separated; empty entries, which a
// shell would read as the current folder, are skipped) that holds `name`
// as a regular file this user may run.
std::optional<std::filesystem::path> find_in_search_path(std::string_view name, std::string_view search_path);

// Replaces this process with `program`, argv[0] included in `argv`. Its
// environment is this process's, without any variable that `added` names,
// followed by `added` ("NAME=value" texts ending in a NUL, in order; of a
// name given twice only the last counts). Returns only when the program
// could not be started.
PlatformError replace_process(const std::filesystem::path& program, const std::vector<std::string>& argv,
                              std::span<const char* const> added);

}  // namespace tq::platform
