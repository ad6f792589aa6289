// The status command: whether the store lock is held and, apart from that,
// whether a daemon answers diagnostics for the store (and, from them, the
// files each connected folder's walk left out as private); beside it what needs
// no daemon (the installation's programs, each AI client's setup state, the
// reasoning settings on disk, the last failed start). Reads only; creates
// the store folder when it is missing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tq::admin {

namespace fs = std::filesystem;

// The process's exit code on success: 0 running, 1 not running,
// 2 unreachable, 3 degraded.
Result<int, std::string> print_status(const fs::path& store, bool json);

// `name` beside the running program, or why its own path is unknown.
Result<fs::path, std::string> sibling_program_path(std::string_view name);

// "59 seconds ago", "1 minute ago", ...; a past time in the future is 0.
std::string ago_text(uint64_t past_unix_ms, uint64_t now_unix_ms);

}  // namespace tq::admin
