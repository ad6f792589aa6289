// The two subcommands that need neither a store nor a model: `keygen`
// (a new key file, never over an existing one) and `list` (the snapshots a
// destination's manifest records; no key needed). Results go to standard
// output; touches only the key file it makes and reads only the manifest.
#pragma once

#include <iosfwd>
#include <string>

#include "command_line.h"

namespace tq::backup_tool {

ToolStatus keygen_command(const std::string& key_file, std::ostream& out);
ToolStatus list_command(const std::string& dest, std::ostream& out);

}  // namespace tq::backup_tool
