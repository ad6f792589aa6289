// The snapshot asked of the daemon that serves the store: the maintenance
// tools' daemon session (identity confirmed within 30 seconds, then one
// "tavelquorn/backup_snapshot" request within 300) and the reading of its
// answer. The key file's path is sent absolute, so the daemon, whose working
// folder is not the tool's, reads the file the user named. Touches no file.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "backup/snapshot_writer.h"
#include "daemon_client/maintenance_session.h"

namespace tq::backup_tool {

struct SnapshotRequest {
  std::string dest;      // as typed; the daemon checks it itself
  std::string key_file;  // as typed; made absolute before it is sent
  uint64_t retain = 0;
};

// No daemon, the daemon's snapshot, or the failure's text.
using DaemonSnapshot = std::variant<daemon_client::NoDaemon, backup::SnapshotOutcome, std::string>;

DaemonSnapshot backup_snapshot_with_deadline(const std::filesystem::path& store_dir,
                                             const std::filesystem::path& canonical_store,
                                             const SnapshotRequest& request);

// The daemon's answer as the seven values of a snapshot, or the reader's
// text for a missing, repeated or mistyped field.
Result<backup::SnapshotOutcome, std::string> read_snapshot_answer(const daemon_client::Json& answer);

}  // namespace tq::backup_tool
