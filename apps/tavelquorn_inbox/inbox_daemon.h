// The review tool's requests to the daemon of its store, each on a
// maintenance session of its own (store identity confirmed first, 30 s; the
// request, 10 s): the pending list, and approve and reject, which decide
// on the memory only after the daemon showed it still pending. Each answer
// is none when nobody listens for the store (the caller then opens the
// store itself), else the result or the failure text, after which nothing
// may fall back to the store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "catalogue/admin_records.h"
#include "daemon_client/maintenance_session.h"

namespace tq::inbox {

namespace fs = std::filesystem;
using PendingItems = std::vector<catalogue::PendingItemOut>;

// The review tool's session values. It introduces itself under the daemon's
// internal client name: another name would be recorded as a new client
// waiting for the person's decision and refused once client tokens are
// required.
daemon_client::MaintenanceSessionConfig review_session_config(bool listing);

std::optional<Result<PendingItems, std::string>> inbox_list_with_deadline(
    const fs::path& store_dir, uint64_t limit, const daemon_client::MaintenanceSessionConfig& config);

// Whether the memory was found still pending and then approved or
// forgotten. `id` is sent as typed.
std::optional<Result<bool, std::string>> rpc_with_deadline(const fs::path& store_dir, const std::string& id,
                                                           bool reject,
                                                           const daemon_client::MaintenanceSessionConfig& config);

}  // namespace tq::inbox
