// Where an export may go: never into a folder that TavelQuorn reads. A
// connected folder's daemon would take the export in as new memories (each
// one recalled twice, and those waiting for review in the inbox handed to
// every client as ordinary notes), and the data folder is the store's own.
// Reads connectors.json in the store folder; writes nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace tq::admin {

namespace fs = std::filesystem;

// Why `out` (which need not exist yet) may not hold an export, naming the
// connector or the data folder that holds it and what to choose instead;
// none when it may. Links are followed, so a path that leads into such a
// folder is refused too. Fails when the registry cannot be read.
Result<std::optional<std::string>, std::string> refused_export_destination(const fs::path& out,
                                                                           const fs::path& canonical_store);

}  // namespace tq::admin
