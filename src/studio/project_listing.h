// The files of a project folder as the studio sees them: every regular
// entry up to 12 folders deep, links never entered or listed, the studio's
// own folder, ".DS_Store" and temporary ".tqtmp" names skipped; the
// conflict-copy names a pull writes; and the removal of a project folder
// that was created but never used. Reads the project folder; only
// discard_empty_new_project removes anything.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tq::studio {

inline constexpr int kMaxProjectDepth = 13;

struct ProjectFileList {
  std::vector<std::string> files;     // '/' between components, byte order
  std::vector<std::string> too_deep;  // folders 13 levels down, not entered
};

// Adds the files below `folder` (relative to `root`) to `files`; a folder at
// `depth` 13 or more goes to `too_deep` instead. "cannot read the folder
// <folder>: <error>" or "cannot read <entry>: <error>" end the walk.
Status<std::string> walk_project_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                                       int depth, std::set<std::string>& files, std::vector<std::string>& too_deep);

Result<ProjectFileList, std::string> list_project_files(const std::filesystem::path& project);
// The files, or none at all when the listing fails.
std::vector<std::string> list_project_files_or_empty(const std::filesystem::path& project);

// "a.conflict.txt" and "a.conflict-<2..999>.txt" stand for "a.txt".
std::optional<std::string> conflict_copy_source(std::string_view path);
bool is_conflict_copy_of(std::string_view path, const std::map<std::string, std::string>& by_path);

// Removes <root>/<slug> when its record shows nothing was ever written into
// it and it holds no file; true when it was removed.
bool discard_empty_new_project(const std::filesystem::path& root, std::string_view slug);

}  // namespace tq::studio
