// The verified reading of a backup destination's blobs, for restoring a
// snapshot: a blob is read from the "blobs" folder, authenticated under the
// key, decompressed, and checked against its manifest entry (file length,
// plaintext length and CRC32C) before any byte of it is handed out. The
// blob's name comes from the manifest, so the file is opened without
// following a link, must be a regular file, and is read no further than the
// length its entry gives, nor decompressed beyond the plaintext length.
// Reads only; touches nothing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "backup/backup_key.h"
#include "backup/blob_seal.h"
#include "backup/manifest.h"
#include "base/engine_error.h"

namespace tq::backup {

// The plaintext of the blob the entry describes (its file is the entry's
// blob name in the destination's "blobs" folder). Errors are of kind
// Backup: "failed to read blob <name> for snapshot <id>: <why>" for a file
// that cannot be read, a length other than the entry's, the opening's own
// errors unchanged, and a plaintext whose length or CRC32C differs from the
// entry's. `snapshot_id` only names the snapshot in those messages.
EngineResult<Bytes> read_backup_blob(const std::filesystem::path& destination, const BackupCipherKey& key,
                                     const BlobEntry& entry, std::string_view snapshot_id = {});

// The snapshot's blobs in its order, each with its entry; refuses a
// snapshot that names a blob the manifest does not list.
EngineResult<std::vector<std::pair<std::string, BlobEntry>>> snapshot_blobs(const Manifest& manifest,
                                                                            const SnapshotEntry& snapshot);

}  // namespace tq::backup
