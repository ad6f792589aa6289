// One connector brought in step with its folder inside a watch pass: the
// files to look at (a full scan, the repository's listing, or only the
// changed paths), per file whether the stored copy is current, reading,
// extracting and embedding what changed within the pass's time budget and
// re-index quota, each file committed with its source record, sources of
// vanished files removed (those a full walk no longer finds, or those the
// change notices of a targeted pass name and that are gone or now left out
// as private), the files left out as private kept in the status, the
// structure memory and the link graph kept up, a summary logged, and the
// connector's row and status written.
//
// Files are read, extracted and embedded without the store; the store is
// taken for each lookup and each commit run only. A full walk reads the
// connector's stored states once, after the walk, and judges unchanged
// files against them, so those touch neither the store nor the registry
// (looked at again before any file that needs work, every 256 unchanged
// files, and at the end). Embedded files wait for a commit run (up to 256
// files, or a second after the first of them was embedded, and always
// before the pass moves on to removals and the structure memory), which
// writes each file as its own write group with its source record and
// flushes them to disk once; a file counts as synced only after that flush.
// Every commit run first checks, under the store lock, that the connector's
// generation is the one read at the start and that the registry still holds
// the connector with the same root: a connector forgotten or moved
// meanwhile gets nothing written.
//
// A connector bound to another partition than some of its pieces lie in
// was moved there: that sync brings every file it lists, unchanged ones
// too, into the partition without embedding them again (as a git working
// tree's unchanged files are brought to the head label), so the connector
// never spans two partitions for longer than it takes to list its files.
#pragma once

#include "local_state/connector_registry.h"
#include "sources/source_records.h"
#include "watcher/pass_types.h"
#include "watcher/registry_snapshot.h"

namespace tq::watcher {

enum class SyncEnd : uint8_t { kDone, kRegistryChanged, kStopped };

// Adds the connector's row to `report` (none when the registry changed
// under it or the watcher is stopping).
SyncEnd sync_connector(PassInputs& inputs, const daemon::ConnectorList& registry, const daemon::ConnectorEntry& entry,
                       const RegistrySnapshot& baseline, const WatchScope& scope, PassBudget& budget,
                       WatchPassReport& report);

// The walk settings of an entry as the connector walk takes them, files
// named like secrets' judged by `private_check`.
sources::ScanSettings scan_settings_of(const daemon::ConnectorList& registry, const daemon::ConnectorEntry& entry,
                                       sources::PrivateFileCheck private_check);

}  // namespace tq::watcher
