/*
 * Finds the reasoning model's file and log folder by joining folder lookups with the model
 * catalogue, without checking that either exists.
 */
#include "daemon/reasoning_paths.h"

#include <string>

#include "local_state/well_known_paths.h"
#include "models/reasoning_log.h"

namespace tq::daemon {

std::optional<fs::path> logs_dir() { return models::logs_dir(); }

std::optional<fs::path> reasoning_model_path(models::ReasoningTier tier) {
  auto entry = models::catalogue_entry(tier);
  std::optional<fs::path> folder = models_dir();
  // Both lookups may come back empty, and each is dereferenced below.
  if (!entry || !folder) return std::nullopt;
  return *folder / std::string(entry->file_name);
}

}  // namespace tq::daemon
