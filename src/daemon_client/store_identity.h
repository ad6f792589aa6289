// Whether the daemon a client reached serves the client's own store folder,
// read from the `store_dir` its diagnostics report. Hashed socket names can
// collide, so a client about to change a store checks this before its first
// request. Pure: reads the file system only to resolve the reported path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "daemon_client/mcp_session.h"

namespace tq::daemon_client {

// None when the daemon's reported store_dir (in `diagnostics`, which may be
// absent) resolves to `canonical_store`, compared component by component;
// else why this client cannot trust that daemon with its request. Without a
// reported folder that is a refusal only when `strict`.
std::optional<std::string> check_daemon_store_dir(const Json* diagnostics, const std::filesystem::path& canonical_store,
                                                  bool strict);

}  // namespace tq::daemon_client
