// The settings of hot and cold placement and their rules, over the values
// the program read from its environment: whether a pass builds a placement
// plan, the recency window of a key's temperature, the byte budget of the
// hot share, whether the cold output is compressed, and the placement mode.
// Reads nothing itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tq::store {

enum class PlacementMode : uint8_t { kLocal, kCloud };

struct PlacementSettings {
  bool enabled = true;
  PlacementMode mode = PlacementMode::kLocal;
  uint32_t cold_after_days = 7;
  std::optional<uint64_t> local_hot_budget_bytes;
  bool cold_compression_enabled = true;

  // The rules applied to given values (none: unset or not text), in the
  // order enabled, mode, cold after days, hot budget, cold compression.
  static PlacementSettings from_values(const std::optional<std::string>& enabled,
                                       const std::optional<std::string>& mode,
                                       const std::optional<std::string>& cold_after_days,
                                       const std::optional<std::string>& local_hot_budget_bytes,
                                       const std::optional<std::string>& cold_compression_enabled);

  bool operator==(const PlacementSettings&) const = default;
};

}  // namespace tq::store
