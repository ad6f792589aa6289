#include "backup/blob_reader.h"

#include "backup/durable_file.h"
#include "base/crc32c.h"

namespace tq::backup {

namespace fs = std::filesystem;

EngineResult<Bytes> read_backup_blob(const fs::path& destination, const BackupKey& key, const BlobEntry& entry,
                                     store::FileSystem& fsys) {
  const std::string name = blob_name_for(entry);
  const fs::path path = destination / kBlobsFolderName / name;
  auto sealed = read_whole_file(path, fsys);
  if (!sealed.ok()) {
    if (sealed.error().is_not_found()) {
      return make_err(EngineError::backup("blob " + name + " is listed in the manifest but missing from " +
                                          path.parent_path().string()));
    }
    return make_err(EngineError::io(sealed.error()));
  }
  if (sealed->size() != entry.compressed_encrypted_bytes) {
    return make_err(EngineError::backup("blob " + name + " is " + std::to_string(sealed->size()) +
                                        " byte(s) long, but the manifest lists " +
                                        std::to_string(entry.compressed_encrypted_bytes)));
  }
  auto plaintext = open_blob(key, *sealed, entry.plaintext_bytes);
  if (!plaintext.ok()) {
    return make_err(EngineError::backup("blob " + name + ": " + plaintext.error().message()));
  }
  if (plaintext->size() != entry.plaintext_bytes) {
    return make_err(EngineError::backup("blob " + name + " holds " + std::to_string(plaintext->size()) +
                                        " plaintext byte(s), but the manifest lists " +
                                        std::to_string(entry.plaintext_bytes)));
  }
  if (const uint32_t crc = base::crc32c(*plaintext); crc != entry.crc32c) {
    return make_err(EngineError::backup("blob " + name + " has CRC32C " + std::to_string(crc) +
                                        ", but the manifest lists " + std::to_string(entry.crc32c)));
  }
  return std::move(plaintext).value();
}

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
