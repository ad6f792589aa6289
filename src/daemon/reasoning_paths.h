// Where the reasoning model runtime keeps its files: the models folder's
// file of each tier and the folder of "reasoning.log". Apart from the
// well-known folders because these name the model catalogue, which the
// programs that only find their folders must not link. Reads only.
#pragma once

#include <filesystem>
#include <optional>

#include "models/reasoning_catalogue.h"

namespace tq::daemon {

// The folder of "reasoning.log".
std::optional<std::filesystem::path> logs_dir();

// The models folder joined with the tier's catalogue file; none for tier
// off or without a default data folder. The file need not exist.
std::optional<std::filesystem::path> reasoning_model_path(models::ReasoningTier tier);

}  // namespace tq::daemon
