// Which model file a store folder was last used with: the path of the
// embedding model its last good open, its re-embedding or its restore
// loaded, kept as ".tavelquorn.model" beside the segments. It only tells
// where to look when a start with another model is refused; the segments'
// own model id decides which file fits. Touches that one file of the folder,
// and reads it in the copies a re-embed kept beside the folder.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "base/atomic_file.h"
#include "base/result.h"

namespace tq::daemon {

inline constexpr const char* kModelNoteFileName = ".tavelquorn.model";

// The model file's path as loaded, links resolved; replaced whole, and not
// written again when it already says so.
Status<base::FileError> note_model_file(const std::filesystem::path& store_dir, const std::filesystem::path& model);

// The path the note holds; none without a readable one.
std::optional<std::filesystem::path> noted_model_file(const std::filesystem::path& store_dir);

// The folders of the model files noted by the store folder and by each
// original a re-embed kept beside it ("<store>.pre-migration-<ms>"), whose
// note still names the model the store was written with before.
std::vector<std::filesystem::path> noted_model_folders(const std::filesystem::path& store_dir);

}  // namespace tq::daemon
