// The project files this system wrote its entry into (`tavelquorn_admin
// setup project` writes a project's `.mcp.json`), recorded so that the
// uninstaller can take the entry out of each again: one absolute path a
// line in "project-entries.txt" in the person's own folder (local_state's
// `user_state_dir`), which every program of their session finds whatever
// its shell's XDG folders, replaced whole through a temporary file.
// Touches only that file.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "base/atomic_file.h"
#include "base/result.h"

namespace tq::daemon {

namespace fs = std::filesystem;

// The record's path; none without a home folder.
std::optional<fs::path> project_entries_file();

// Adds `config` (made absolute) unless it is recorded already.
Status<base::FileError> record_project_entry(const fs::path& config);

// Every recorded path, in the order they were recorded; none when nothing
// was recorded or the record cannot be read.
std::vector<fs::path> recorded_project_entries();

}  // namespace tq::daemon
