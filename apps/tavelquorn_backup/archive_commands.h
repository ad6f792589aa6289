// The two subcommands that need neither a store nor a model: `keygen`
// (a new key file, never over an existing one) and `list` (the snapshots a
// destination's manifest records; no key needed). Results go to standard
// output, what a listed manifest cannot be trusted for to standard error;
// touches only the key file it makes and reads only the manifest and this
// computer's records of what it wrote to the destination.
#pragma once

#include <iosfwd>
#include <string>

#include "command_line.h"

namespace tq::backup_tool {

ToolStatus keygen_command(const std::string& key_file, std::ostream& out);
// The listing on `out`; what the manifest cannot be trusted for on `err`.
ToolStatus list_command(const std::string& dest, std::ostream& out, std::ostream& err);

}  // namespace tq::backup_tool
