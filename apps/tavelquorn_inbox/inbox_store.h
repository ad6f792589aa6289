// The review tool's direct route, taken only when no daemon listens for the
// store: loads the embedding model, opens the store as the daemon does
// (its lock held for this one operation), lists, approves or rejects, and
// closes it again. Progress lines go to standard error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/object_key.h"
#include "base/result.h"
#include "inbox_daemon.h"

namespace tq::inbox {

namespace fs = std::filesystem;

Result<PendingItems, std::string> list_on_store(const fs::path& store_dir, const std::optional<fs::path>& model_path,
                                                uint64_t limit);

// Whether a live pending memory had the key and was approved or
// forgotten. `id` is the key as typed, for messages.
Result<bool, std::string> decide_on_store(const fs::path& store_dir, const std::optional<fs::path>& model_path,
                                          const ObjectKey& key, const std::string& id, bool reject);

}  // namespace tq::inbox
