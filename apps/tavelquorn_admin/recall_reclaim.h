// `recall` and `reclaim`: both work through the running daemon and never
// open the store. Recall prints the daemon's hits (or their JSON) and
// changes nothing; reclaim asks the daemon to purge forgotten data and
// prints its summary.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "command_line.h"
#include "daemon_client/mcp_session.h"

namespace tq::admin {

namespace fs = std::filesystem;

inline constexpr auto kReclaimLimit = std::chrono::seconds(600);
// Characters of a hit's text shown before it is cut.
inline constexpr size_t kRecallTextShown = 600;

// 0 with hits printed, 4 without hits; or the failure message.
Result<int, std::string> recall_command(const fs::path& store, const RecallCommand& recall);

// The human-readable blocks of a recall result, as printed.
std::string recall_hits_text(const daemon_client::Json& result);

Status<std::string> reclaim_command(const fs::path& store, bool include_memories);

}  // namespace tq::admin
