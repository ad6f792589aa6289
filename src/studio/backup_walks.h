// The walks and renames every backup round opens with: temporary ".tqtmp"
// files older than a day swept away, files a case-only rename left under a
// set-aside name put back, and the renames recorded in
// pending-renames.json finished or reported. Every walk works from folder
// descriptors reached from the project folder without following a link, so
// nothing outside the project is ever renamed or deleted; a rename back
// never replaces a name taken meanwhile. None of them fails; each reports
// what the person must settle. Touches the project folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tq::studio {

inline constexpr int64_t kStaleTempSeconds = 86400;

void sweep_stale_temp_files(const std::filesystem::path& project, int64_t now);

// "A file named <name> was set aside as <held>[ in <dir>] during a rename,
// and <name> was created again since, ..."
std::string set_aside_message(std::string_view name, std::string_view held, std::string_view dir);

// "." + hex of the UTF-8 name + ".tqmv", or none when the name does not fit
// the rules the walk puts names back by.
std::string hex_set_aside_name(std::string_view name);

std::vector<std::string> restore_set_aside_files(const std::filesystem::path& project);

// Not empty, not "." or "..", without '/' or '\'.
bool is_plain_file_name(std::string_view name);

std::vector<std::string> apply_pending_renames(const std::filesystem::path& project);

}  // namespace tq::studio
