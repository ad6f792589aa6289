// The project's own trash, `.tavelquorn/trash/<stamp>/<relative path>`,
// into which a pull moves the files it replaces or deletes, and its pruning
// after 30 days. Every step works from descriptors reached from the project
// folder without following a link; a taken name in the trash is never
// replaced (the move itself refuses it and the next ".<n>" is tried).
// Touches the moved file and `<project>/.tavelquorn/trash`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tq::studio {

Status<std::string> move_to_project_trash(const std::filesystem::path& project, std::string_view relative,
                                          int64_t stamp);

// Removes every stamp folder more than 30 days older than both clocks;
// folders not named by a decimal number, or within 30 days of either clock,
// stay. Failures are ignored.
void prune_project_trash(const std::filesystem::path& project, int64_t clock_a, int64_t clock_b);

}  // namespace tq::studio
