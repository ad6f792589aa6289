// The review tool's operations: each goes to the store's daemon first and
// opens the store itself only when nobody listens there; a daemon that is
// there but fails ends the operation. Bulk mode decides every listed item
// on a connection (or store open) of its own and carries on past failures.
// Writes results to standard output and per-item failures to standard error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "command_line.h"
#include "inbox_daemon.h"

namespace tq::inbox {

Result<PendingItems, std::string> inbox_list_runner(const fs::path& store_dir, uint64_t limit,
                                                    const std::optional<fs::path>& model_path);

// Whether the memory was found and decided.
Result<bool, std::string> inbox_decide_runner(const fs::path& store_dir, const std::string& id,
                                              const std::optional<fs::path>& model_path, bool reject);

// The listing as standard output shows it.
std::string list_text(const PendingItems& items, const fs::path& store_dir);

// Exit code 0 when every targeted memory was decided, else 1; a failure
// that ends the run comes back as the error.
Result<int, std::string> inbox_bulk_decide(const fs::path& store_dir, const DecideTarget& target,
                                           const std::optional<fs::path>& model_path, bool reject);

}  // namespace tq::inbox
