// One run of the consolidation tool: the subcommand dispatch, the `list`
// flow (scratch's live, user-authored memories, oldest first) and the
// `apply` flow (the planner's dry run or move, and its report). The store is
// opened here, under its lock, with the embedder loaded in this process.
// Returns the exit status; writes standard output and standard error.
#pragma once

#include <string>
#include <vector>

namespace tq::consolidate {

// `args` is the whole argument list, the program name first.
int consolidate_main(const std::vector<std::string>& args);

}  // namespace tq::consolidate
