// Small helpers of the engine that neighbouring subsystems call: the error
// of a file that changed under its reader and the extension test of the
// calendar and contact readers. Pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/engine_error.h"

namespace tq::engine {

// DocumentExtraction "the file changed while it was being read"; the I/O
// error itself is dropped.
EngineError file_changed_while_reading_error(const IoError& error);

// The path's extension (without its dot) is valid UTF-8 and equals
// `extension` ignoring ASCII case.
bool path_has_extension(std::string_view extension, const std::filesystem::path& path);

}  // namespace tq::engine
