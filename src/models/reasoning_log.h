// reasoning.log: the plain-text log of the reasoning model (its loads, its
// generation statistics, the reasoning passes' rejections and llama.cpp's
// memory-lock warning), one line per entry, in the logs folder. Also keeps
// the process-wide note of where the reasoning model last loaded. Touches
// only the logs folder and the files named here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tq::models {

// The logs folder: "tavelquorn/logs" under the user's local data folder
// (XDG_DATA_HOME, else ~/.local/share); none without a home folder.
std::optional<std::filesystem::path> logs_dir();

// The file is created private to the user (0600) and kept below this size:
// a line that would start past it first moves the file to "reasoning.log.1"
// (replacing the previous one), so the log never grows without bound.
inline constexpr uint64_t kReasoningLogCapBytes = 8ull << 20;

// Appends "<RFC 3339 UTC time> <text>" as one line. Never fails outward.
void reasoning_log(std::string_view text);
// Appends the text and a line feed, without a time stamp. Nothing is
// written when the logs folder is unknown; every failure is ignored.
void append_reasoning_log(std::string_view text);

// Where the reasoning model last loaded ("cpu (...)", "gpu: ..."): replaced
// by every successful load, none before the first.
void record_reasoning_accelerator(std::string text);
std::optional<std::string> last_reasoning_accelerator();

}  // namespace tq::models
