// Names of the numbered files in a store folder: segments, checkpoints and
// compaction intents, each "<id as 20 digits><suffix>", and the lenient
// reading of such names back into ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace tq::store
