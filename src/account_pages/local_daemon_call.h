// One request from the account pages (and the account tool) to the local
// daemon of this user's store: no daemon start, no preamble, the internal
// client name, and a time limit of 20 seconds (1860 for a snapshot restore
// or an encrypted export). Blocks the calling worker thread; each call is a
// session of its own, so calls on several workers run side by side. Every
// failure is a text for the page. Touches the store's local endpoint.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tq::account_pages {

using Json = nlohmann::ordered_json;

// 1860 seconds for "tavelquorn/restore_snapshot" and
// "tavelquorn/export_encrypted", 20 seconds for every other method.
std::chrono::milliseconds daemon_call_limit(std::string_view method);

// The store folder is the one every program resolves (TAVELQUORN_DIR first).
Result<Json, std::string> local_daemon_call(const std::string& method, const std::optional<Json>& params);

// The same for a given store folder and limit. A folder that cannot be made
// canonical fails with "store folder <folder>: <error>" before any
// connection; a limit that passes first fails with the text that tells the
// person to restart TavelQuorn.
Result<Json, std::string> local_daemon_call_within(const std::filesystem::path& store, const std::string& method,
                                                   const std::optional<Json>& params,
                                                   std::chrono::milliseconds limit);

}  // namespace tq::account_pages
