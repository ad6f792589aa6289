// The connector registry: connectors.json in the store folder lists the
// folders, repositories and single source files connected to the store,
// each with the partition that receives its content. Several processes
// share it, so every change is made under an exclusive lock on
// .connectors.lock in the store folder (waited for without limit) and lands
// through a uniquely named temporary file and a rename: readers never see a
// half-written file and two writers never lose each other's changes. Loads
// take no lock. The file is read and saved through the FileSystem given,
// the store's; the locked updates work on the real disk, where every
// program shares the lock. The text form is the state module's. Touches
// only connectors.json, its temporary files and the lock file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/object_key.h"
#include "base/engine_error.h"
#include "state/connector_registry_json.h"
#include "store/file_system.h"

namespace tq::daemon {

namespace fs = std::filesystem;
using state::ConnectorEntry;
using ConnectorList = std::vector<ConnectorEntry>;

inline constexpr std::string_view kConnectorRegistryFile = "connectors.json";
inline constexpr std::string_view kConnectorRegistryLock = ".connectors.lock";

// The entries in file order: none for a store folder without the file;
// Config for a store folder that does not exist or a file that does not
// read; Io for any other read failure. Warns once per load about each entry
// whose root is not absolute (it stays in the list; it is neither walked
// nor watched).
EngineResult<ConnectorList> load_connector_registry(const fs::path& store_dir, store::FileSystem& files);

// Removes stale temporary files of earlier saves, then replaces the file
// whole: written to a temporary beside it, flushed, renamed over it and the
// folder flushed. Called only inside the locked updates below.
EngineStatus save_connector_registry(const ConnectorList& entries, const fs::path& store_dir,
                                     store::FileSystem& files);

// The locked updates: under the lock the registry is read afresh, changed
// and (when something changed) saved; on success `registry` becomes the
// list now on disk, so the caller also sees other processes' changes. The
// answer says whether a matching entry was found (removed).
//
// Never call them while holding the store lock: another process may hold
// the registry lock for as long as it likes.
EngineResult<bool> set_connector_partition_id(const fs::path& store_dir, std::string_view connector_id,
                                              const ObjectKey& partition, ConnectorList& registry);
// A partition name given (not empty) also drops the partition the entry
// was bound to, so that the watch pass binds it by the name chosen now.
EngineResult<bool> set_connector_pending_partition(const fs::path& store_dir, std::string_view connector_id,
                                                   const std::optional<std::string>& partition_name,
                                                   ConnectorList& registry);
// Adds a source connector of `kind` (a source kind's slug) at `root`
// waiting for the partition named `pending_partition`, or points an entry
// of that id at them (a partition it was bound to dropped when a name is
// given); one locked update, so the daemon never sees the connector
// without its partition. True when an entry was appended; an unknown kind
// is refused as "unknown source kind <slug>".
EngineResult<bool> upsert_source_connector(const fs::path& store_dir, std::string_view connector_id,
                                           const fs::path& root, std::string_view kind,
                                           const std::string& pending_partition, ConnectorList& registry);
// Adds a folder connector (no kind, no partition yet) at `root`, or points
// the entry of that id at it; the root is kept absolute and lexically
// normal. True when an entry was appended.
EngineResult<bool> upsert_vault_connector(const fs::path& store_dir, std::string_view connector_id,
                                          const fs::path& root, ConnectorList& registry);
// Replace the named entry's folders to leave out, or its paused flag; false
// (nothing saved) when no entry has that id.
EngineResult<bool> set_connector_exclude_folders(const fs::path& store_dir, std::string_view connector_id,
                                                 const std::vector<std::string>& folders, ConnectorList& registry);
EngineResult<bool> set_connector_paused(const fs::path& store_dir, std::string_view connector_id, bool paused,
                                        ConnectorList& registry);
EngineResult<bool> retain_connectors_and_save(const fs::path& store_dir, std::string_view connector_id,
                                              ConnectorList& registry);

// --- One entry ---------------------------------------------------------------

bool root_is_absolute(const ConnectorEntry& entry);
// A folder (links followed), or a single file read by a chat-export kind.
bool root_is_walkable(const ConnectorEntry& entry);
// The 16 bytes of exactly 32 hexadecimal digits (either case); none else.
std::optional<ObjectKey> partition_key(const ConnectorEntry& entry);

struct ConnectorWalkSettings {
  std::vector<std::string> exclude_folders;
  std::vector<std::string> include_folders;
  std::vector<std::string> kind_options;
  // For a folder connector: the roots of kinded connectors strictly inside
  // its root, in registry order.
  std::vector<fs::path> nested_connector_roots;
  std::optional<std::string> kind;

  bool operator==(const ConnectorWalkSettings&) const = default;
};
ConnectorWalkSettings walk_settings_for(const ConnectorList& registry, const ConnectorEntry& entry);

}  // namespace tq::daemon
