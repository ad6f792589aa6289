// tavelquorn_backup's command grammar: the four subcommands, the options
// each accepts, their parsing (whole words, the next word always an
// option's value, "--" ending the options), the usage text, and the one
// error value every subcommand ends with, shown after "Error: " in its
// debug form. Pure: reads only the words it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/engine_error.h"
#include "base/result.h"

namespace tq::backup_tool {

enum class Subcommand { kKeygen, kSnapshot, kRestore, kList };

inline constexpr uint64_t kDefaultRetain = 7;

// Paths are kept as typed; relative ones are taken against the working
// folder where they are used.
struct BackupArgs {
  std::vector<std::string> positionals;
  std::optional<std::string> store_dir;
  std::optional<std::string> dest;
  std::optional<std::string> key_file;
  std::optional<std::string> model_path;
  std::optional<std::string> into;
  std::optional<std::string> snapshot;
  std::optional<uint64_t> retain;
};

// A failure as the tool reports it: a message of its own, or an engine
// error as it came.
struct ToolError {
  std::variant<std::string, EngineError> what;

  ToolError() = default;
  ToolError(std::string message) : what(std::move(message)) {}
  ToolError(const char* message) : what(std::string(message)) {}
  ToolError(EngineError error) : what(std::move(error)) {}
};
using ToolStatus = Status<ToolError>;

// The text after "Error: ": a message quoted and escaped so it stays one
// line, an engine error as its kind and payload.
std::string debug_text(const ToolError& error);

// Exactly "keygen", "snapshot", "restore" or "list".
std::optional<Subcommand> subcommand_named(std::string_view word);
std::string_view subcommand_word(Subcommand subcommand);

// The words after the subcommand. Errors: "unknown option <word> for
// `<subcommand>`", "<option> requires a value", "--retain must be a
// non-negative integer, got <word quoted>".
Result<BackupArgs, std::string> parse_backup_args(Subcommand subcommand, std::span<const std::string> words);

std::string usage_text(std::string_view program);

// The text of a missing required option.
std::string required_text(std::string_view option);

}  // namespace tq::backup_tool
