// `export`: reads every saved memory from the running daemon (list_memories
// pages, then expand per memory, pieces of a cut memory one by one, and the
// replaced versions with --history) over one session, and writes them as
// memories.jsonl or one Markdown file per memory in a folder per partition.
// Everything is written into "<out>.partial" beside the destination first
// and renamed into place when complete; nothing of the user's is ever
// overwritten or removed. Never changes the store.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "command_line.h"

namespace tq::admin {

namespace fs = std::filesystem;

// The exit code (0 done, 3 some memories incomplete or cut), or the message.
Result<int, std::string> export_command(const fs::path& store, const ExportCommand& command);

}  // namespace tq::admin
