// The path rules a backup snapshot follows: the one safe spelling of a
// snapshot path, the fold key under which two paths name the same file on a
// computer that ignores case and composition, the folders a list of paths
// implies, and the screening of the paths a push wants to save. Pure
// functions; they own and touch nothing.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tq::studio {

inline constexpr size_t kMaxSnapshotFiles = 20000;

// ".tavelquorn/transcript.json", or a path that clean_relative_path accepts
// and that is already written the way it cleans it (no empty or "."
// component, no leading or trailing '/').
bool is_safe_snapshot_path(std::string_view path);

// NFC, then the full Unicode lower-case mapping.
std::string path_fold_key(std::string_view path);

// Every prefix of a key that ends just before one of its '/'.
std::unordered_set<std::string> fold_folder_set(const std::vector<std::string>& fold_keys);

struct PathProblem {
  std::string path;
  std::string reason;
};

struct ScreenedPaths {
  std::vector<std::string> accepted;
  std::vector<PathProblem> problems;
};

// The paths a push may save, in the order given: at most 20,000, none whose
// fold key repeats an earlier one's, none that a folder of another path
// shares a fold key with.
ScreenedPaths screen_backup_paths(const std::vector<std::string>& paths);

}  // namespace tq::studio
