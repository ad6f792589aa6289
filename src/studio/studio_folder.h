// The project's own `.tavelquorn` folder, held open by a descriptor reached
// from the project folder without following a link at either step, so every
// state file is read and replaced inside the folder that was checked. Owns
// only the descriptor it hands out.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/pinned_folder.h"

namespace tq::studio {

inline constexpr std::string_view kStudioFolderName = ".tavelquorn";

// What a state file's reader or writer says of a linked `.tavelquorn`.
inline constexpr std::string_view kLinkedStudio = "the project's .tavelquorn folder is a link";

// The folder as it is: ENOENT when it (or the project) is missing, ELOOP
// when either is a link.
Result<platform::PinnedFolder, platform::PlatformError> open_studio_folder(const std::filesystem::path& project);

// The folder, created with the project and its parents when missing. A
// linked `.tavelquorn` gives `link_refusal`; a linked project folder "the
// site folder is a link; not writing into it".
Result<platform::PinnedFolder, std::string> make_studio_folder(const std::filesystem::path& project,
                                                               std::string_view link_refusal);

}  // namespace tq::studio
