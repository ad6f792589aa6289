// Forgetting one connector through the daemon that serves the store folder:
// connects, or starts that daemon (the client layer's connect-or-start; the
// daemon, started with this process's environment, reads the store folder
// and the model path from it), then sends the daemon's connector-forget
// administration request, which drops the registry entry and tombstones
// everything read from the connector. Never opens the store itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace tq::folders {

namespace fs = std::filesystem;

// Starting a daemon loads its embedder; tombstoning a large folder's pieces
// takes a while too.
inline constexpr auto kStartLimit = std::chrono::seconds(60);
inline constexpr auto kForgetLimit = std::chrono::seconds(120);

struct ForgetDone {
  bool was_registered = false;
  uint64_t records_tombstoned = 0;
};

// The error is the explanation for the last line of standard error; it may
// be preceded by detail lines (the daemon's stderr tail).
Result<ForgetDone, std::string> forget_connector(const fs::path& store_dir, const std::string& connector_id);

}  // namespace tq::folders
