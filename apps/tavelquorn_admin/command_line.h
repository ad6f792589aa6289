// The admin tool's command grammar: one command per invocation, its options,
// the checks that make a command line a usage error, and the help text.
// Pure: reads only the argument list, touches nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tq::admin {

namespace fs = std::filesystem;

struct StatusCommand {
  bool json = false;
};
struct DaemonRestartCommand {
  bool no_respawn = false;
  std::optional<fs::path> stdio_program;
};
struct SetTierCommand {
  std::string tier;  // auto, off, minimal, default or high
  bool wait = false;
};
struct RepairListCommand {
  bool json = false;
};
struct RepairDiffCommand {
  std::string client;
};
struct RepairRestoreCommand {
  std::string client;
  bool full = false;
};
struct SetupClientsCommand {
  bool claude_code = false;
  bool cursor = false;
};
struct SetupTokensCommand {
  bool rotate = false;
  std::optional<std::string> revoke;
  std::optional<std::string> mint;
};
struct SetupProjectCommand {
  std::string partition;
};
struct RecallCommand {
  std::string query;
  uint32_t k = 5;
  std::optional<std::string> partition;
  bool json = false;
};
struct ReclaimCommand {
  bool include_memories = false;
};
struct ExportCommand {
  fs::path out;
  bool jsonl = false;
  std::string partition = "all";
  bool include_synced = false;
  bool history = false;
};

using AdminCommand =
    std::variant<StatusCommand, DaemonRestartCommand, SetTierCommand, RepairListCommand, RepairDiffCommand,
                 RepairRestoreCommand, SetupClientsCommand, SetupTokensCommand, SetupProjectCommand, RecallCommand,
                 ReclaimCommand, ExportCommand>;

struct ParsedCommandLine {
  AdminCommand command;
  std::optional<fs::path> store_dir;  // exactly as typed
};

// What the arguments ask for: the help text, a command, or a usage error.
struct HelpRequested {};
struct UsageError {
  std::string message;
};
using ParseOutcome = std::variant<ParsedCommandLine, HelpRequested, UsageError>;

// `args` are the arguments after the program's own path.
ParseOutcome parse_command_line(const std::vector<std::string>& args);

// The file-name part of the invocation path, else the whole of it.
std::string program_name(const std::string& argv0);

// The usage and help text, without its final line break.
std::string usage_text(const std::string& program);

}  // namespace tq::admin
