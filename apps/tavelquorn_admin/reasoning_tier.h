// `reasoning set-tier`: pins the tier in the store's reasoning_settings.json
// (the other settings kept) and, on request, watches the running daemon's
// diagnostics until it reports the tier. Never asks the daemon to change
// anything: the daemon reads the file on its own reasoning tick.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace tq::admin {

namespace fs = std::filesystem;

inline constexpr auto kSetTierWaitLimit = std::chrono::seconds(75);

// The previous reasoning_tier text ("auto" without a file), or the message.
Result<std::string, std::string> set_reasoning_tier(const fs::path& store, const std::string& tier);

Status<std::string> set_tier_command(const fs::path& store, const std::string& tier, bool wait);

}  // namespace tq::admin
