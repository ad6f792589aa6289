/*
 * Keeps a list of absolute paths as lines of a text file, adding one by reading the whole list,
 * appending to it and replacing the file.
 */
#include "local_state/project_entries.h"

#include <algorithm>
#include <system_error>

#include "base/text.h"
#include "local_state/well_known_paths.h"

namespace tq::daemon {

std::optional<fs::path> project_entries_file() {
  const std::optional<fs::path> folder = user_state_dir();
  if (!folder) return std::nullopt;
  return *folder / "project-entries.txt";
}

std::vector<fs::path> recorded_project_entries() {
  std::vector<fs::path> paths;
  const auto file = project_entries_file();
  if (!file) return paths;
  auto text = base::read_file(*file);
  if (!text.ok()) return paths;
  // Each path is written with a line break after it, so the piece after the last break is empty
  // and must not become a path.
  for (std::string_view line : base::split_on(text.value(), '\n'))
    if (!line.empty()) paths.emplace_back(line);
  return paths;
}

Status<base::FileError> record_project_entry(const fs::path& config) {
  const auto file = project_entries_file();
  if (!file) return {};
  std::error_code ec;
  // Normalising works on the text alone: "/p/x/../.mcp.json" becomes "/p/.mcp.json" and matches
  // that entry, while two routes to one file through links stay two entries.
  const fs::path absolute = fs::absolute(config, ec).lexically_normal();
  // A line break in a folder's name would end its line early.
  if (absolute.string().find('\n') != std::string::npos) return {};
  std::vector<fs::path> paths = recorded_project_entries();
  if (std::find(paths.begin(), paths.end(), absolute) != paths.end()) return {};
  paths.push_back(absolute);
  std::string text;
  for (const fs::path& path : paths) text += path.string() + "\n";
  // The error code is not looked at here: if the folder could not be made, the write below fails
  // and its error is returned.
  fs::create_directories(file->parent_path(), ec);
  base::AtomicWriteOptions options;
  options.mode = 0600;
  return base::write_file_atomic(*file, text, options);
}

}  // namespace tq::daemon
