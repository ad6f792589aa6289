// The connector registry a snapshot carries: the store's "connectors.json"
// as the snapshot found it (empty when the store had none), sealed like a
// blob under the backup key together with the snapshot's id, and written as
// standard Base64 into the snapshot's manifest entry. The id inside binds
// the registry to its snapshot, so that it needs no place in the
// manifest's seal: readers from before it was carried skip the field and
// still check that seal. Restoring writes the registry back as the
// store's "connectors.json". Touches only that file (and its temporary
// file) of the folder given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "backup/backup_key.h"
#include "backup/blob_seal.h"
#include "base/engine_error.h"
#include "store/file_system.h"

namespace tq::backup {

inline constexpr std::string_view kConnectorRegistryFileName = "connectors.json";

// The registry's bytes sealed with the snapshot's id, as Base64.
EngineResult<std::string> seal_connector_registry(const BackupCipherKey& key, std::string_view snapshot_id,
                                                  std::span<const uint8_t> registry);

// The registry's bytes (empty: the store had none). Refuses (kind Backup)
// text that is not Base64, a seal that does not open under the key, and a
// registry sealed for another snapshot.
EngineResult<Bytes> open_connector_registry(const BackupCipherKey& key, std::string_view snapshot_id,
                                            std::string_view base64);

// The number of connectors the registry lists; none when it does not read
// as a registry.
std::optional<uint64_t> connector_count(std::span<const uint8_t> registry);

// Writes the registry as "connectors.json" of the folder: written to a
// temporary file beside it, flushed, renamed into place, the folder flushed.
IoStatus write_connector_registry(const std::filesystem::path& dir, std::span<const uint8_t> registry,
                                  store::FileSystem& fsys);

}  // namespace tq::backup
