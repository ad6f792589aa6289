// The verified reading of a backup destination's blobs, for restoring a
// snapshot: a blob is read from the "blobs" folder, authenticated under the
// key, decompressed, and checked against its manifest entry (file length,
// plaintext length and CRC32C) before any byte of it is handed out. Reads
// only; touches nothing.
#pragma once

#include <filesystem>
#include <string>

#include "backup/backup_key.h"
#include "backup/blob_seal.h"
#include "backup/manifest.h"
#include "base/engine_error.h"
#include "store/file_system.h"

namespace tq::backup {

// The plaintext of the blob the entry describes (its file is the entry's
// blob name in the destination's "blobs" folder). Errors of kind Backup name
// the blob and what failed; a file that cannot be read is of kind Io.
EngineResult<Bytes> read_backup_blob(const std::filesystem::path& destination, const BackupKey& key,
                                     const BlobEntry& entry, store::FileSystem& fsys = store::FileSystem::real());

// The snapshot's blobs in its order, each with its entry; refuses a
// snapshot that names a blob the manifest does not list.
EngineResult<std::vector<std::pair<std::string, BlobEntry>>> snapshot_blobs(const Manifest& manifest,
                                                                            const SnapshotEntry& snapshot);

}  // namespace tq::backup
