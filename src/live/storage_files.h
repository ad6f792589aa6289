// The small rules of the storage tools: the form of a storage path, the
// bytes that stored content stands for, and the content type a stored or
// published file is served with. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <optional>

#include "base/result.h"
#include "live/live_error.h"

namespace tq::live {

// Trimmed, "\" turned into "/", empty segments dropped; "." and ".."
// segments and a path with no segment are refused. A text that ended with
// "/" keeps one "/" at its end (a folder).
Result<std::string, LiveError> normalize_storage_path(std::string_view text);

// The bytes to store: the content's UTF-8 bytes without an encoding or with
// "utf8"/"utf-8"; the decoded trimmed content with "base64" (encoding
// trimmed and compared without ASCII case).
Result<std::string, LiveError> decode_storage_content(std::string_view content,
                                                      const std::optional<std::string>& encoding);

// The content type of a path by its extension, "application/octet-stream"
// for an unknown one or none.
std::string_view mime_type_for(std::string_view path);

}  // namespace tq::live
