// Which model file a store folder was last used with: the path of the
// embedding model its last good open or its re-embedding loaded, kept as
// ".tavelquorn.model" beside the segments. It only tells where to look when
// a start with another model is refused; the segments' own model id decides
// which file fits. Touches that one file of the folder.
#pragma once

#include <filesystem>
#include <optional>

#include "base/atomic_file.h"
#include "base/result.h"

namespace tq::engine {

inline constexpr const char* kModelNoteFileName = ".tavelquorn.model";

// The model file's path as loaded, links resolved; replaced whole, and not
// written again when it already says so.
Status<base::FileError> note_model_file(const std::filesystem::path& store_dir, const std::filesystem::path& model);

// The path the note holds; none without a readable one.
std::optional<std::filesystem::path> noted_model_file(const std::filesystem::path& store_dir);

}  // namespace tq::engine
