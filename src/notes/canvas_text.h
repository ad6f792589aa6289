// The words of a canvas file (JSON Canvas, the vault's board format): the
// "text" and then the "label" string of every element of the top-level
// "nodes" array, trimmed, cleaned like note text, joined with empty lines.
// Everything else of a canvas (positions, colours, edges, file targets)
// plays no part. Pure function.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tq::notes {

// None for text that is not JSON, has no "nodes" array, or has no usable
// string.
std::optional<std::string> canvas_text(std::string_view file_text);

}  // namespace tq::notes
