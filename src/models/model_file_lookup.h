// Which model file on this computer carries a given model id (the first
// bytes of the file's SHA-256, as a store's segments record it): the .gguf
// files of a few folders, hashed one by one. Used where a store refuses the
// model it was given, to name the file it was written with. Reads the
// folders and the candidate files; changes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace tq::models {

// The model files a store may have been written with: the .gguf files in
// `folders` (each listed once, links followed to regular files), in name
// order, without `opened` itself.
std::vector<std::filesystem::path> candidate_model_files(const std::vector<std::filesystem::path>& folders,
                                                         const std::filesystem::path& opened);

// The first candidate whose SHA-256 begins with `id`. Candidates over 2 GiB
// are chat models, not embedders, and are not hashed.
std::optional<std::filesystem::path> file_with_model_id(const std::vector<std::filesystem::path>& candidates,
                                                        std::span<const uint8_t> id);

}  // namespace tq::models
