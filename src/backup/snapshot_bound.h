// Small documents a snapshot carries inside its own manifest entry rather
// than as blobs (the connector registry, the settings files): each sealed
// like a blob under the backup key together with the snapshot's id and
// written as standard Base64. The id inside binds a document to its
// snapshot, so that it needs no place in the manifest's seal: readers from
// before a document was carried skip its field and still check that seal.
// Pure; touches no file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "backup/backup_key.h"
#include "backup/blob_seal.h"
#include "base/engine_error.h"

namespace tq::backup {

// The document's bytes sealed with the snapshot's id, as Base64.
EngineResult<std::string> seal_for_snapshot(const BackupCipherKey& key, std::string_view snapshot_id,
                                            std::span<const uint8_t> document);

// The document's bytes. Refuses (kind Backup) text that is not Base64, a
// seal that does not open under the key, a document over `max_bytes`, and
// one sealed for another snapshot; `what` names the document in those
// refusals ("connector registry").
EngineResult<Bytes> open_for_snapshot(const BackupCipherKey& key, std::string_view snapshot_id,
                                      std::string_view base64, std::string_view what, uint64_t max_bytes);

}  // namespace tq::backup
