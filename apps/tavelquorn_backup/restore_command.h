// `restore`: one snapshot of a destination rebuilt into a fresh folder
// outside the data folder (the restore itself, with its integrity checks, is
// backup's restore_snapshot_into), then proven by opening the restored store
// with the embedding model, a full-scan recovery and a fresh checkpoint, and
// the model noted in it as a daemon's open notes it. Explains a failure that
// a wrong key causes, and names the model a snapshot of another model needs
// where the data folder's daemon would find it; takes back a restore whose
// result does not open, so that the same command can run again. Says what
// the snapshot brought back beside the memories and what no snapshot holds.
// Holds the restored store, and its lock, only while it verifies it; never
// opens any other store.
#pragma once

#include <iosfwd>
#include <string>

#include "command_line.h"

namespace tq::backup_tool {

struct RestoreInputs {
  std::string dest;
  std::string key_file;
  std::string into;
  std::string snapshot;  // "latest" or an id, as typed
  std::string model_path;
};

ToolStatus restore_command(const RestoreInputs& in, std::ostream& out, std::ostream& err);

}  // namespace tq::backup_tool
