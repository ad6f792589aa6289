// The JSON form of a backup destination's "manifest.json": every sealed blob
// of the "blobs" folder with its size and checksum, every snapshot with the
// blobs it needs, and the identifier of the key that sealed the blobs. Reads and writes the text, and the file itself through
// "manifest.json.tmp" and a rename. Blob names become file names in the
// "blobs" folder, so a name is refused on reading unless it has the form
// this system writes. Touches only the destination's "manifest.json" and its
// temporary file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "records/json/json_read.h"

namespace tq::state {

enum class BlobKind : uint8_t { kSegment = 0, kCheckpoint = 1 };

struct BlobEntry {
  BlobKind kind = BlobKind::kSegment;
  uint64_t segment_id_or_checkpoint_id = 0;
  uint32_t crc32c = 0;
  uint64_t compressed_encrypted_bytes = 0;
  uint64_t plaintext_bytes = 0;

  bool operator==(const BlobEntry&) const = default;
};

struct SnapshotEntry {
  std::string id;          // 26-character ULID text
  std::string created_at;  // YYYY-MM-DDTHH:MM:SSZ
  std::string embedding_model_id;
  uint16_t embedding_dim = 0;
  std::vector<std::string> blob_refs;
  bool degraded = false;
  std::optional<bool> contains_unrestorable_compaction_output;
  std::optional<std::string> sync_scope;  // sealed scope bytes, standard Base64
  // The store's connector registry as the snapshot found it, sealed with
  // the snapshot's id, standard Base64; none in snapshots written before
  // snapshots carried it. Written last, only when present, so readers from
  // before skip it.
  std::optional<std::string> connector_registry;
  // The person's settings and this computer's identities from the store
  // folder, sealed with the snapshot's id, standard Base64; none in
  // snapshots written before snapshots carried them. Written last, only
  // when present, as the registry is.
  std::optional<std::string> settings;

  bool operator==(const SnapshotEntry&) const = default;
};

struct Manifest {
  std::map<std::string, BlobEntry> blobs;  // ordered by name
  std::vector<SnapshotEntry> snapshots;    // oldest first
  // The backup key id of the key that sealed the listed blobs; none in
  // manifests written before the key was recorded.
  std::optional<std::string> key_id;
  // Which archive this is: made when a destination takes its first sealed
  // manifest and kept by every later one, so that a copy of the folder is
  // still known as the same archive and another archive put in its place
  // is not. None in manifests written before it was recorded.
  std::optional<std::string> archive_id;
  // The keyed hash, under the backup key, of the manifest written without
  // this field (64 lower-case hexadecimal digits): binds the snapshots to
  // the archive id and proves the key's holder wrote them. None in
  // manifests written before manifests were sealed.
  std::optional<std::string> seal;

  bool operator==(const Manifest&) const = default;
};

// "seg-<id>-<crc as 8 lower-case hex digits>.zst.enc", or "ckpt-" for a
// checkpoint.
std::string blob_file_name(BlobKind kind, uint64_t id, uint32_t crc32c);
// True for a name of that form (any kind, id and checksum): a plain file
// name that stays inside the "blobs" folder.
bool is_blob_file_name(std::string_view name);

// True for 32 lower-case hexadecimal digits, the form of a key id.
bool is_key_id_text(std::string_view text);

// Reads a manifest text; any layout accepted, unknown keys skipped. A key
// id, archive id or seal of another form than the hexadecimal one written
// fails the read; null reads as none.
records::json::JsonResult<Manifest> read_manifest_json(std::string_view text);
// The pretty-printed form: two-space indentation, no line break at the end;
// "key_id", "archive_id" and "seal" come last, in that order, each only when
// known, so a manifest without them is written exactly as before they were
// recorded (and readers from before skip them).
std::string write_manifest_json(const Manifest& manifest);

// Reads "manifest.json" of a destination folder: a missing file is an empty
// manifest. Errors: "failed to read <path>: <error>", or "<path> exists but
// doesn't parse as a valid manifest: <error>; this destination may be
// corrupted; do not attempt a snapshot or restore against it until this is
// resolved".
Result<Manifest, Error> read_manifest_file(const std::filesystem::path& destination);
// Writes "manifest.json" through "manifest.json.tmp", a flush and a rename.
// Error: "failed to write <path>: <error>".
Status<Error> write_manifest_file(const std::filesystem::path& destination, const Manifest& manifest);

const records::json::RecordDesc<BlobEntry>& blob_entry_record();
const records::json::RecordDesc<SnapshotEntry>& snapshot_entry_record();
const records::json::RecordDesc<Manifest>& manifest_record();

}  // namespace tq::state

namespace tq::records::json {
TQ_JSON_READ_DECLARE(state::BlobEntry);
TQ_JSON_READ_DECLARE(state::SnapshotEntry);
TQ_JSON_READ_DECLARE(state::Manifest);
}  // namespace tq::records::json
