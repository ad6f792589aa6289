// Small facts about paths and texts that the configuration writers share.
// Read-only; they never fail (an error reads as "no").
#pragma once

#include <filesystem>
#include <string_view>

namespace tq::client_config {

// Only ASCII white space (or nothing): a file to be treated as empty.
bool is_ascii_blank(std::string_view text);
// Something exists at `path`, links followed.
bool path_exists(const std::filesystem::path& path);
// Any file-system entry is at `path`, a dangling link included.
bool entry_exists(const std::filesystem::path& path);
bool is_folder(const std::filesystem::path& path);
bool is_plain_file(const std::filesystem::path& path);

}  // namespace tq::client_config
