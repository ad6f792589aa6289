// What the daemon tells a person whose store was written with another
// embedding model than the one it was started with: which model file the
// store was written with, by its path when one of the model files
// TavelQuorn knows of has that model's id, that the model path is most
// likely what is wrong, and re-embedding as the other way out. Reads the
// store folder's segment headers and hashes the candidate model files;
// changes nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "models/model_file_lookup.h"

namespace tq::daemon_app {

// The person's text for a store that refused `opened`; none when the
// store's own model cannot be read from its segments. Candidates over
// 2 GiB are not hashed. When `opened` is the model link the install keeps
// beside the daemon, the remedy is the install command that records the
// store's model there.
std::optional<std::string> model_mismatch_text(const std::filesystem::path& store_dir,
                                               const std::filesystem::path& opened,
                                               const std::vector<std::filesystem::path>& candidates,
                                               bool opened_is_install_link);

}  // namespace tq::daemon_app
