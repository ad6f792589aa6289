// What this computer last wrote to each backup destination: the id of the
// newest snapshot it added, kept outside the destination (in the local data
// folder, one small file per destination named by the hash of its real
// path), so that a destination whose manifest was rolled back (its newest
// entries removed, or an older copy put back) is noticed before a restore
// or a new snapshot builds on it. Snapshot ids grow with time, so a
// manifest that lists neither the recorded id nor a later one is older
// than what this computer saw. Touches only its own record files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "backup/manifest.h"
#include "base/engine_error.h"

namespace tq::backup {

// The newest snapshot id this computer wrote to the destination; none when
// it never wrote one (or there is no local data folder).
std::optional<std::string> newest_snapshot_seen(const std::filesystem::path& destination);

// Records the id of the newest snapshot a manifest just written keeps (an
// empty id: it keeps none, and the record goes); a failure to record is not
// the snapshot's failure, so it is only reported to the caller.
EngineStatus record_snapshot_seen(const std::filesystem::path& destination, const std::string& snapshot_id);

// Refuses (kind Backup) a manifest that is older than the newest snapshot
// this computer wrote to the destination.
EngineStatus check_manifest_not_rolled_back(const std::filesystem::path& destination, const Manifest& manifest);

}  // namespace tq::backup
