// tavelquorn_folders' command grammar: `forget <connector-id> --yes
// [--store-dir <dir>]`, and the checks that make a command line a usage
// error. Pure: reads only the argument list, touches nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tq::folders {

namespace fs = std::filesystem;

struct ForgetCommand {
  std::string connector_id;
  // None: the store folder every program of the system resolves.
  std::optional<fs::path> store_dir;
};

// `args` without the program name. The error is the usage line to print.
Result<ForgetCommand, std::string> parse_command_line(const std::vector<std::string>& args);

}  // namespace tq::folders
