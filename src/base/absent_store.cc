/*
 * Words the refusal for a store folder that is missing, by a lookup that creates nothing.
 */
#include "base/absent_store.h"

#include <system_error>

namespace tq::base {

std::optional<std::string> absent_store_text(const std::filesystem::path& folder) {
  std::error_code missing;
  // A plainly missing folder leaves the error code clear, so a set code means the lookup failed.
  if (std::filesystem::exists(folder, missing) || missing) return std::nullopt;
  return "there is no store at " + folder.string() +
         ": the folder doesn't exist (TavelQuorn makes it when it first starts there; --store-dir names another "
         "store)";
}

}  // namespace tq::base
