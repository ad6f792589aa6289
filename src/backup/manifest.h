// A backup destination's manifest (its record and JSON form are
// state::Manifest): every blob in its "blobs" folder with size and checksum,
// every snapshot with the blobs it needs, and the identifier of the key that
// sealed the blobs. Reads and writes "manifest.json"; the file is
// replaced whole through a uniquely named temporary file beside it, flushed
// before the rename, so a reader always finds the old manifest or the new
// one. Blob names drive reads and deletions, so a manifest whose entries do
// not carry exactly the names this writer gives them is refused. Touches
// only the destination's "manifest.json" and its temporary files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "state/backup_manifest.h"
#include "base/engine_error.h"
#include "store/file_system.h"
#include "store/segment_file.h"

namespace tq::backup {

using state::BlobEntry;
using state::BlobKind;
using state::Manifest;
using state::SnapshotEntry;

inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kBlobsFolderName = "blobs";

// "seg-<id>-<crc>.zst.enc" or "ckpt-<id>-<crc>.zst.enc" for an entry.
std::string blob_name_for(const BlobEntry& entry);

// Reads "manifest.json" of a destination; a missing file is an empty
// manifest. Errors (kind Backup): "failed to read <path>: <error>", or
// "<path> exists but doesn't parse as a valid manifest: <error>; this
// destination may be corrupted; do not attempt a snapshot or restore
// against it until this is resolved".
EngineResult<Manifest> read_backup_manifest(const std::filesystem::path& destination);

// A manifest text read as above; the error is the reader's text.
Result<Manifest, std::string> parse_backup_manifest(std::string_view text);

// The written form (state::write_manifest_json): pretty JSON, "key_id" last
// when known.
std::string backup_manifest_text(const Manifest& manifest);

// Creates the destination folder if needed, writes the manifest to a unique
// temporary file (created exclusively, never through a link), flushes it,
// renames it over "manifest.json" and flushes the folder. On failure the old
// manifest is untouched and the temporary file removed. File errors are of
// kind Io.
EngineStatus write_backup_manifest(const std::filesystem::path& destination, const Manifest& manifest,
                                   store::FileSystem& fsys);

// Removes temporary files that an interrupted writer left in the destination
// and its "blobs" folder (only names of the form this writer gives them).
void remove_stale_temporaries(const std::filesystem::path& destination,
                              store::FileSystem& fsys);

}  // namespace tq::backup
