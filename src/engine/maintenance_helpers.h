// Small helpers of the engine that neighbouring subsystems call: the error
// of a file that changed under its reader, the extension test of the
// calendar and contact readers, and the join of a memory's pieces. Pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"

namespace tq::engine {

// DocumentExtraction "the file changed while it was being read"; the I/O
// error itself is dropped.
EngineError file_changed_while_reading_error(const IoError& error);

// The path's extension (without its dot) is valid UTF-8 and equals
// `extension` ignoring ASCII case.
bool path_has_extension(std::string_view extension, const std::filesystem::path& path);

// The texts in order, one blank between a text and the one before it unless
// the later text's glue flag is non-zero; texts beyond the flags are not
// glued.
std::string join_strings(const std::vector<std::string>& texts, std::span<const uint8_t> glue);

}  // namespace tq::engine
