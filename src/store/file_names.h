// Names of the numbered files in a store folder: segments, checkpoints and
// compaction intents, each "<id as 20 digits><suffix>", the lenient
// reading of such names back into ids, and the listing of one kind's ids
// (the folder's only read this module makes, through the file system seam).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/file_system.h"

namespace tq::store {

inline constexpr std::string_view kSegmentSuffix = ".tqseg";
inline constexpr std::string_view kCheckpointSuffix = ".tqckpt";
inline constexpr std::string_view kCheckpointTempSuffix = ".tqckpt.tmp";
inline constexpr std::string_view kIntentSuffix = ".compaction-intent";
inline constexpr std::string_view kTornSuffix = ".torn";

// "00000000000000000007" followed by the suffix.
std::string numbered_file_name(uint64_t id, std::string_view suffix);

// An unsigned 64-bit decimal number with an optional leading "+"; no sign
// alone, no other characters, no overflow.
std::optional<uint64_t> parse_u64_decimal(std::string_view text);

// The id of a name "<number><suffix>" that is longer than the suffix; none
// for any other name.
std::optional<uint64_t> parse_numbered_file_name(std::string_view name, std::string_view suffix);

// The ids of the folder's files named "<number><suffix>", ascending; none
// for a folder that does not exist. Other names are passed over.
IoResult<std::vector<uint64_t>> list_numbered_files(const std::filesystem::path& dir, std::string_view suffix,
                                                    FileSystem& fsys);

}  // namespace tq::store
