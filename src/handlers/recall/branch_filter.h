// The `branch_scope` argument of recall and list_memories as the filter that
// keeps or drops the pieces synced from connected git repositories: "all"
// keeps every branch, "current" keeps, per connector, the branch its folder
// is on now, any other text keeps that one branch. Pieces without a branch
// label always pass (the rule is engine::RecallFilter's). Reads the store
// folder's connector registry and the git heads of the connected folders on
// every call, so a branch switch shows on the next call; takes no store lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/recall_filter.h"
#include "store/file_system.h"

namespace tq::handlers {

struct BranchFilterChoice {
  engine::BranchScope filter;
  // Set only when the registry could not be read for "current".
  std::optional<std::string> warning;
};

// Byte-exact words: "all", "current"; everything else (the empty text and
// "All" included) names a branch. For "current" a folder without a readable
// head is left out of the map; a later registry entry with the same
// connector id replaces an earlier one; an unreadable registry logs a line,
// keeps nothing out, and carries the warning. The registry is read through
// the store's file system.
BranchFilterChoice current_branch_filter(const std::filesystem::path& store_dir, store::FileSystem& files,
                                         std::string_view branch_scope);

}  // namespace tq::handlers
