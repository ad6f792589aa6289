// `snapshot`: one encrypted snapshot of a store folder into a destination,
// then pruning to the retain count. Through the daemon that serves the
// store when one answers on its socket; only when nobody listens does the
// tool open the store itself (loading the embedder, taking the store lock).
// Result lines go to standard output, progress, warnings and notes to
// standard error.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "command_line.h"

namespace tq::backup_tool {

struct SnapshotInputs {
  std::string store_dir;
  std::string dest;
  std::string key_file;
  uint64_t retain = kDefaultRetain;
  std::optional<std::string> model_path;
};

ToolStatus snapshot_command(const SnapshotInputs& in, std::ostream& out, std::ostream& err);

}  // namespace tq::backup_tool
