// Writing into a project folder without ever writing through a link: every
// write starts from a descriptor of the project folder (itself refused when
// it is a link) and goes down one folder at a time, each entered with
// O_NOFOLLOW and created when missing, then replaces the file through a new
// temporary file beside it (".<name>.<12 hex>.tqtmp"), flushed and renamed.
// Owns nothing beyond the descriptors it holds during a call; touches the
// project folder it is given.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/pinned_folder.h"

namespace tq::studio {

// ".<name>.<12 hex>.tqtmp": listings skip such names.
std::string temp_name_beside(std::string_view file_name);

// The folder a project file is written in, held open, and the file's name
// in it.
struct PreparedFile {
  platform::PinnedFolder folder;
  std::string name;
  std::string relative;  // the cleaned path, '/' between components
};

// Cleans the path, opens (creating) the project folder and every folder on
// the way, and checks the target is not a link. Refusals: "unsafe file path
// ...", "the site folder is a link; not writing into it", "<path> passes
// through a link", "<path> is a link; not replacing it", or the system's
// text of a failed step.
Result<PreparedFile, std::string> prepare_file(const std::filesystem::path& project, std::string_view relative);

// Writes the file whole; more than `limit` bytes is refused with "<path> is
// too big to save here" before anything is created.
Status<std::string> write_file_atomic(const std::filesystem::path& project, std::string_view relative,
                                      const std::vector<uint8_t>& content, size_t limit);

}  // namespace tq::studio
