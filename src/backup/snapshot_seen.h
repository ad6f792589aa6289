// What this computer last wrote to each backup destination, kept outside
// the destination (in the local data folder, one small file per record):
// per destination path, the id of the newest snapshot added there and the
// archive id of the manifest written there; per archive id, the id of the
// newest snapshot added to that archive wherever it lives. So a destination
// whose manifest was rolled back (its newest entries removed, or an older
// copy put back), a copy of it rolled back under another path, and another
// archive put in its place are noticed before a restore or a new snapshot
// builds on them. Snapshot ids grow with time, so a manifest that lists
// neither the recorded id nor a later one is older than what this computer
// saw. Touches only its own record files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup/manifest.h"
#include "base/engine_error.h"

namespace tq::backup {

// The folder of these records, "TavelQuorn/backup-seen" in the local data
// folder; none without a local data folder.
std::optional<std::filesystem::path> snapshot_records_folder();

// The newest snapshot id this computer wrote to the destination; none when
// it never wrote one (or there is no local data folder).
std::optional<std::string> newest_snapshot_seen(const std::filesystem::path& destination);

// The archive id of the manifest this computer last wrote at the
// destination; none when it never wrote a sealed one there.
std::optional<std::string> archive_seen_at(const std::filesystem::path& destination);

// Records what a manifest just written at the destination holds: its newest
// snapshot (none: the path's record goes), its archive id, and that
// snapshot as the archive's newest. A failure to record is not the
// snapshot's failure, so it is only reported to the caller.
EngineStatus record_snapshot_seen(const std::filesystem::path& destination, const Manifest& manifest);

// Every way the manifest contradicts what this computer wrote, one sentence
// each: older than the newest snapshot written at this path; another
// archive (or an unsealed manifest) where this computer wrote a sealed one;
// older than the newest snapshot written to its archive under any path.
std::vector<std::string> destination_mismatches(const std::filesystem::path& destination, const Manifest& manifest);

// Refuses (kind Backup) a manifest with a mismatch, naming the first.
EngineStatus check_destination_matches(const std::filesystem::path& destination, const Manifest& manifest);

}  // namespace tq::backup
