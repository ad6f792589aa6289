// `daemon restart`: stops the daemon that holds a store through the
// uninstaller's stop-only mode, starts a fresh one by running the installed
// tavelquorn_stdio with nothing on its input, and confirms it: a process
// other than the old holder, under a known pid, holds the store lock and
// answers diagnostics. Writes only the stdio program's stderr log in the
// store's runtime folder (and creates the store and runtime folders).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "command_line.h"

namespace tq::admin {

namespace fs = std::filesystem;

inline constexpr auto kStdioStartLimit = std::chrono::seconds(60);
inline constexpr char kStdioStderrLogName[] = "tavelquorn_admin.tavelquorn_stdio.stderr.log";

Status<std::string> daemon_restart_command(const fs::path& store, const DaemonRestartCommand& options);

}  // namespace tq::admin
