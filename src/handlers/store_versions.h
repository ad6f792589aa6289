// What the diagnostics report says about the store's files without taking
// the store: the format versions this build writes and reads against those
// found on disk, and the age of the newest checkpoint. Reads file headers
// and metadata in the store folder; writes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tq::handlers {

// "segment 1 (reads 1-1, on disk 1), checkpoint 1 (reads 1-1, none on
// disk), placement 1 (reads 1-1)", with a sentence that asks for an update
// when a segment or the newest checkpoint is of a newer format.
std::string format_versions_text(const std::filesystem::path& store_dir);

// Whole seconds since the newest checkpoint file was modified (0 when that
// lies in the future); none when there is none or it cannot be read.
std::optional<uint64_t> newest_checkpoint_age(const std::filesystem::path& store_dir);

}  // namespace tq::handlers
