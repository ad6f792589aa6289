// The uninstaller's command line: the options, the refusals and the usage
// text. Pure: reads only the argument list.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tq::uninstall {

namespace fs = std::filesystem;

struct UninstallOptions {
  std::optional<fs::path> store_dir;
  bool stop_daemon_only = false;
  bool purge = false;
  std::optional<fs::path> claude_desktop_config_path;
  std::optional<fs::path> app_bundle_path;
};

struct HelpRequested {};
struct CommandLineRefused {
  std::string message;
};
using ParsedCommandLine = std::variant<UninstallOptions, HelpRequested, CommandLineRefused>;

// `args` are the arguments after the program's own path.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args);

// The usage text, `program` being the first argument as received.
std::string usage_text(const std::string& program);

// What `--purge` without `--stop-daemon-only` gets, without a line break.
extern const char kPurgeRefusal[];

}  // namespace tq::uninstall
