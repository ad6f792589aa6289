// The tags of a Markdown note as ingest stores them on its pieces: the front
// matter's tags, then the inline tags of the cleaned body, each trimmed,
// without leading '#', lowercased and written "tag:<tag>"; empty ones
// dropped, repeats removed (first kept). Pure function.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tq::notes {

std::vector<std::string> note_tags(std::string_view text);

}  // namespace tq::notes
