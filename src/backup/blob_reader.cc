/*
 * Fetches the blobs a snapshot refers to and hands back their content only if it matches the
 * manifest. snapshot_blobs turns a snapshot's blob names into manifest entries, and
 * read_backup_blob takes one such entry from file to plaintext. The stored length is checked
 * first, then the blob is opened with the key, then the plaintext's length and checksum are
 * compared. The first mismatch ends the read with an error, so no partial content is returned.
 */
#include "backup/blob_reader.h"

#include <cstdio>

#include "base/crc32c.h"
#include "platform/regular_file.h"

namespace tq::backup {

namespace fs = std::filesystem;

namespace {

// Eleven characters are "0x", eight digits and the terminator; 42 prints as 0x0000002a.
std::string hex_crc(uint32_t crc) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", crc);
  return text;
}

// An empty snapshot id is allowed and simply drops that part of the message.
EngineError unreadable(const std::string& name, std::string_view snapshot_id, const std::string& why) {
  std::string message = "failed to read blob " + name;
  if (!snapshot_id.empty()) message += " for snapshot " + std::string(snapshot_id);
  return EngineError::backup(message + ": " + why);
}

}  // namespace

EngineResult<Bytes> read_backup_blob(const fs::path& destination, const BackupCipherKey& key, const BlobEntry& entry,
                                     std::string_view snapshot_id) {
  const std::string name = blob_name_for(entry);
  const fs::path path = destination / kBlobsFolderName / name;
  // One byte past the entry's length tells a longer file from an exact one.
  const uint64_t listed = entry.compressed_encrypted_bytes;
  // Rejecting SIZE_MAX itself as well keeps the cast below exact and leaves room for one byte more
  // than the listed length.
  if (listed >= SIZE_MAX) return make_err(unreadable(name, snapshot_id, "the manifest lists an impossible length"));
  auto read = platform::read_regular_file_capped(path, static_cast<size_t>(listed));
  if (!read.ok()) {
    // A missing file gets its own message naming the blobs folder; other failures pass on the
    // system's reason.
    if (read.error().code == ENOENT) {
      return make_err(unreadable(name, snapshot_id, "it is missing from " + path.parent_path().string()));
    }
    return make_err(unreadable(name, snapshot_id, read.error().message));
  }
  // With 100 bytes listed, a 90-byte file fails on size and a 150-byte file fails as truncated. In
  // the second case the size is only what was read, hence "more than".
  if (read->truncated || read->bytes.size() != listed) {
    return make_err(EngineError::backup("blob " + name + " holds " + (read->truncated ? "more than " : "") +
                                        std::to_string(read->bytes.size()) + " byte(s), but the manifest lists " +
                                        std::to_string(listed) + "; refusing to restore it"));
  }
  TQ_ASSIGN_OR_RETURN(Bytes plaintext, open_blob(key, read->bytes, entry.plaintext_bytes));
  if (plaintext.size() != entry.plaintext_bytes) {
    return make_err(EngineError::backup("blob " + name + " decompresses to " + std::to_string(plaintext.size()) +
                                        " byte(s), but the manifest lists " + std::to_string(entry.plaintext_bytes) +
                                        "; refusing to restore it"));
  }
  // Taken over the plaintext, this catches a blob that opens correctly under the key but holds
  // other content than the manifest recorded.
  if (const uint32_t crc = base::crc32c(plaintext); crc != entry.crc32c) {
    return make_err(EngineError::backup("blob " + name + " decrypted and authenticated cleanly, but its content's CRC32C (" +
                                        hex_crc(crc) + ") doesn't match what the manifest recorded (" +
                                        hex_crc(entry.crc32c) +
                                        ") when it was backed up; refusing to restore it"));
  }
  return plaintext;
}

// Keeps the order of blob_refs, and a name listed twice appears twice. One name absent from the
// manifest fails the whole call, so a caller never starts on an incomplete list. The entries are
// copies and don't depend on the manifest staying alive.
EngineResult<std::vector<std::pair<std::string, BlobEntry>>> snapshot_blobs(const Manifest& manifest,
                                                                            const SnapshotEntry& snapshot) {
  std::vector<std::pair<std::string, BlobEntry>> out;
  out.reserve(snapshot.blob_refs.size());
  for (const std::string& name : snapshot.blob_refs) {
    auto found = manifest.blobs.find(name);
    if (found == manifest.blobs.end()) {
      return make_err(EngineError::backup("snapshot " + snapshot.id + " needs blob " + name +
                                          ", which the manifest does not list"));
    }
    out.emplace_back(name, found->second);
  }
  return out;
}

}  // namespace tq::backup
