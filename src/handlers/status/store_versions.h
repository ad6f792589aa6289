// What the diagnostics report says about the store's files: the format
// versions this build writes and reads against those found on disk, and the
// age of the newest checkpoint. Formats what the store read of its files
// (`Store::file_versions`); reads nothing itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/file_versions.h"

namespace tq::handlers {

// "segment 1 (reads 1-1, on disk 1), checkpoint 1 (reads 1-1, none on
// disk), placement 1 (reads 1-1)", with a sentence that asks for an update
// when a segment or the newest checkpoint is of a newer format.
std::string format_versions_text(const store::FileVersions& versions);

// Whole seconds from the newest checkpoint file's modification to
// `now_unix_ms` (0 when that lies in the future); none when there is none or
// its time is unknown.
std::optional<uint64_t> newest_checkpoint_age(const store::FileVersions& versions, int64_t now_unix_ms);

}  // namespace tq::handlers
