/*
 * Turns five optional strings into settings with no way to report a bad one: a value its rule does
 * not accept ends as that field's default.
 */
#include "store/placement_settings.h"

#include "base/settings.h"

namespace tq::store {

namespace {

// On unless the trimmed value is "false" in any letter case or "0".
bool read_on_switch(const std::optional<std::string>& value) {
  // Only the off words are looked for, so "off" or "no" leaves the switch on.
  return !base::read_token(value, {"false", "0"}, base::Trim::kWhiteSpace, base::LetterCase::kIgnoreAscii);
}

}  // namespace

PlacementSettings PlacementSettings::from_values(const std::optional<std::string>& enabled,
                                                 const std::optional<std::string>& mode,
                                                 const std::optional<std::string>& cold_after_days,
                                                 const std::optional<std::string>& local_hot_budget_bytes,
                                                 const std::optional<std::string>& cold_compression_enabled) {
  PlacementSettings s;
  s.enabled = read_on_switch(enabled);
  s.mode = base::read_token(mode, {"cloud"}, base::Trim::kWhiteSpace, base::LetterCase::kIgnoreAscii)
               ? PlacementMode::kCloud
               : PlacementMode::kLocal;
  auto days = base::parse_count(cold_after_days);
  // Out-of-range counts fall back to 7 and are not clamped; the upper test must precede the cast,
  // which would turn 4294967296 into 0.
  s.cold_after_days = (days && *days > 0 && *days <= UINT32_MAX) ? static_cast<uint32_t>(*days) : 7;
  auto budget = base::parse_count(local_hot_budget_bytes);
  // A budget of 0 stays unset, which build_placement_plan takes as no cap, not as a hot share of
  // nothing.
  if (budget && *budget > 0) s.local_hot_budget_bytes = *budget;
  s.cold_compression_enabled = read_on_switch(cold_compression_enabled);
  return s;
}

}  // namespace tq::store
