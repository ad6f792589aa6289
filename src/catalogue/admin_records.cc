/*
 * Supplies the retain check named in the backup parameters' field table, and the fixed sentences a
 * reclaim answer carries.
 */
#include "catalogue/admin_records.h"

namespace tq::catalogue {

// Only a numeric zero is refused, 0.0 included; a value of another type gets no message here.
std::optional<std::string> refuse_zero_retain(const Json& value) {
  if (value.is_number() && value == 0)
    return "invalid value: integer `0`, expected a retain count of 1 or more (0 would delete the new snapshot "
           "as well)";
  return std::nullopt;
}

std::string_view reclaim_message(bool include_memories) {
  if (include_memories)
    return "Forgotten folder content and forgotten memories older than one hour were purged. Undo no longer "
           "works for them.";
  return "Forgotten folder content older than one hour was purged. Forgotten memories keep their 30 day undo "
         "window.";
}

}  // namespace tq::catalogue
