#include "backup/snapshot_writer.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include "backup/durable_file.h"
#include "backup/manifest_seal.h"
#include "backup/snapshot_connectors.h"
#include "backup/snapshot_seen.h"
#include "base/crc32c.h"
#include "base/listing_names.h"
#include "base/object_key.h"
#include "base/time.h"

namespace tq::backup {

namespace fs = std::filesystem;

namespace {

std::string lower_hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0f]);
  }
  return text;
}

// "YYYY-MM-DDTHH:MM:SSZ"
std::string created_at_now() { return base::format_rfc3339_ms(base::now_unix_ms()); }

constexpr std::string_view kUseTheRightKey =
    "; a snapshot here would reuse blobs this key cannot open. Use the key these snapshots were made with, or write "
    "snapshots under the new key to another destination";

// Whether a file that no manifest lists holds exactly this plaintext sealed
// under the key; what an interrupted run of the writer leaves behind.
EngineResult<std::optional<uint64_t>> adoptable_length(const fs::path& path, const BackupCipherKey& key,
                                                       std::span<const uint8_t> plaintext, store::FileSystem& fsys) {
  auto sealed = read_whole_file(path, fsys);
  if (!sealed.ok()) return make_err(EngineError::io(sealed.error()));
  auto opened = open_blob(key, *sealed, plaintext.size());
  if (!opened.ok() || !std::equal(opened->begin(), opened->end(), plaintext.begin(), plaintext.end())) {
    return std::optional<uint64_t>();
  }
  return std::optional<uint64_t>(sealed->size());
}

void remove_files(const std::vector<fs::path>& files, store::FileSystem& fsys) {
  for (const fs::path& file : files) (void)fsys.remove_file(file);
}

}  // namespace

EngineStatus check_destination_key(const fs::path& destination, const Manifest& manifest, const BackupCipherKey& key,
                                   store::FileSystem& fsys) {
  if (manifest.blobs.empty()) return {};
  if (manifest.key_id) {
    const std::string ours = backup_key_id(key);
    if (*manifest.key_id == ours) return {};
    return make_err(EngineError::backup("the backup destination " + destination.string() +
                                        " holds snapshots sealed with another key (key id " + *manifest.key_id +
                                        ") than the one given (key id " + ours + ")" + std::string(kUseTheRightKey)));
  }
  // A manifest from before key ids: one blob that opens is proof enough,
  // since a writer seals all blobs of a destination with one key.
  std::vector<std::pair<uint64_t, std::string>> by_size;
  for (const auto& [name, entry] : manifest.blobs) by_size.emplace_back(entry.compressed_encrypted_bytes, name);
  std::sort(by_size.begin(), by_size.end());
  const fs::path blobs = destination / kBlobsFolderName;
  for (const auto& [size, name] : by_size) {
    auto sealed = read_whole_file(blobs / name, fsys);
    if (!sealed.ok()) {
      if (sealed.error().is_not_found()) continue;
      return make_err(EngineError::io(sealed.error()));
    }
    if (unseal_blob(key, *sealed).ok()) return {};
    return make_err(EngineError::backup("the backup destination " + destination.string() + " holds blob " + name +
                                        ", which does not open under the given key: it was sealed with another key "
                                        "or is damaged" +
                                        std::string(kUseTheRightKey)));
  }
  return {};
}

EngineResult<std::string> write_backup_blob(const fs::path& blobs_folder, const BackupCipherKey& key, BlobKind kind,
                                            uint64_t id, std::span<const uint8_t> plaintext,
                                            const std::map<std::string, BlobEntry>& listed, BlobRun& run,
                                            store::FileSystem& fsys) {
  BlobEntry entry;
  entry.kind = kind;
  entry.segment_id_or_checkpoint_id = id;
  entry.crc32c = base::crc32c(plaintext);
  entry.plaintext_bytes = plaintext.size();
  std::string name = blob_name_for(entry);
  if (listed.contains(name) || run.added.contains(name)) {
    ++run.blobs_reused;
    return name;
  }

  if (auto made = fsys.create_dirs(blobs_folder); !made.ok()) return make_err(EngineError::io(made.error()));
  const fs::path path = blobs_folder / name;
  auto info = fsys.stat(path);
  if (!info.ok()) return make_err(EngineError::io(info.error()));
  std::optional<uint64_t> adopted;
  if (info->exists) {
    TQ_ASSIGN_OR_RETURN(adopted, adoptable_length(path, key, plaintext, fsys));
  }
  if (adopted) {
    entry.compressed_encrypted_bytes = *adopted;
  } else {
    // Sealed straight into the file: a blob never sits whole in memory
    // beside its plaintext.
    uint64_t sealed_bytes = 0;
    TQ_TRY(replace_file_durably_streamed(
        blobs_folder, name,
        [&](const FileAppender& append) -> EngineStatus {
          TQ_ASSIGN_OR_RETURN(sealed_bytes, seal_blob_streamed(key, plaintext, append));
          return {};
        },
        fsys));
    entry.compressed_encrypted_bytes = sealed_bytes;
  }
  ++run.blobs_written;
  run.bytes_written += entry.compressed_encrypted_bytes;
  run.files.push_back(path);
  run.added.emplace(name, entry);
  return name;
}

EngineResult<SnapshotOutcome> write_backup_snapshot(const fs::path& destination, const BackupCipherKey& key,
                                                    size_t retain_count, const SnapshotContents& contents,
                                                    store::FileSystem& fsys) {
  // Files given whole are lent to the streamed writer one at a time.
  StreamedSnapshotContents streamed;
  for (const SegmentItem& segment : contents.segments)
    streamed.files.push_back(SnapshotFileRef{BlobKind::kSegment, segment.segment_id, segment.header_kind});
  if (contents.checkpoint)
    streamed.files.push_back(SnapshotFileRef{BlobKind::kCheckpoint, contents.checkpoint->checkpoint_id, {}});
  size_t next = 0;
  streamed.read = [&](const SnapshotFileRef&) -> EngineResult<Bytes> {
    const size_t at = next++;
    if (at < contents.segments.size()) return contents.segments[at].bytes;
    return contents.checkpoint->bytes;
  };
  streamed.embedding_model_id = contents.embedding_model_id;
  streamed.embedding_dim = contents.embedding_dim;
  streamed.degraded = contents.degraded;
  streamed.sync_scope = contents.sync_scope;
  streamed.connector_registry = contents.connector_registry;
  streamed.settings = contents.settings;
  return write_backup_snapshot(destination, key, retain_count, streamed, fsys);
}

EngineResult<SnapshotOutcome> write_backup_snapshot(const fs::path& destination, const BackupCipherKey& key,
                                                    size_t retain_count, const StreamedSnapshotContents& contents,
                                                    store::FileSystem& fsys) {
  TQ_ASSIGN_OR_RETURN(Manifest manifest, read_backup_manifest(destination));
  TQ_TRY(check_destination_key(destination, manifest, key, fsys));
  // Building on a rolled-back, altered or swapped manifest would seal it
  // anew and make the loss permanent.
  TQ_TRY(check_destination_matches(destination, manifest));
  // A destination whose blobs are all gone may take a new key, under which
  // the old key's seal cannot be checked; it guards nothing but the archive
  // id then.
  const bool new_key = manifest.blobs.empty() && manifest.key_id && *manifest.key_id != backup_key_id(key);
  if (!new_key) TQ_TRY(check_manifest_seal(destination, manifest, key));
  remove_stale_temporaries(destination, fsys);

  std::optional<std::string> sealed_scope;
  if (contents.sync_scope) {
    TQ_ASSIGN_OR_RETURN(sealed_scope, seal_sync_scope(key, *contents.sync_scope));
  }

  SnapshotOutcome outcome;
  outcome.contains_unrestorable_compaction_output =
      std::any_of(contents.files.begin(), contents.files.end(), [](const SnapshotFileRef& file) {
        return file.kind == BlobKind::kSegment && file.header_kind == store::SegmentKind::kCompactionOutput;
      });

  const fs::path blobs_folder = destination / kBlobsFolderName;
  BlobRun run;
  std::vector<std::string> refs;
  for (const SnapshotFileRef& file : contents.files) {
    // The file's bytes live only for this turn of the loop.
    EngineResult<std::string> name = [&]() -> EngineResult<std::string> {
      TQ_ASSIGN_OR_RETURN(Bytes bytes, contents.read(file));
      return write_backup_blob(blobs_folder, key, file.kind, file.id, bytes, manifest.blobs, run, fsys);
    }();
    if (!name.ok()) {
      remove_files(run.files, fsys);
      return make_err(std::move(name).error());
    }
    refs.push_back(std::move(name).value());
  }
  outcome.blobs_written = run.blobs_written;
  outcome.blobs_reused = run.blobs_reused;
  outcome.bytes_written = run.bytes_written;

  manifest.blobs.insert(run.added.begin(), run.added.end());
  SnapshotEntry snapshot;
  snapshot.id = ObjectKey::generate().to_string();
  snapshot.created_at = created_at_now();
  snapshot.embedding_model_id = lower_hex(contents.embedding_model_id);
  snapshot.embedding_dim = contents.embedding_dim;
  snapshot.blob_refs = std::move(refs);
  snapshot.degraded = contents.degraded;
  snapshot.contains_unrestorable_compaction_output = outcome.contains_unrestorable_compaction_output;
  snapshot.sync_scope = std::move(sealed_scope);
  // The documents the entry carries, each sealed with the snapshot's id.
  EngineStatus carried = [&]() -> EngineStatus {
    if (contents.connector_registry) {
      TQ_ASSIGN_OR_RETURN(snapshot.connector_registry,
                          seal_connector_registry(key, snapshot.id, *contents.connector_registry));
    }
    if (contents.settings) {
      TQ_ASSIGN_OR_RETURN(snapshot.settings, seal_settings_files(key, snapshot.id, *contents.settings));
    }
    return {};
  }();
  if (!carried.ok()) {
    remove_files(run.files, fsys);
    return make_err(std::move(carried).error());
  }
  outcome.snapshot_id = snapshot.id;
  manifest.snapshots.push_back(std::move(snapshot));

  if (manifest.snapshots.size() > retain_count) {
    const size_t excess = manifest.snapshots.size() - retain_count;
    manifest.snapshots.erase(manifest.snapshots.begin(), manifest.snapshots.begin() + static_cast<ptrdiff_t>(excess));
    outcome.pruned_snapshots = excess;
  }

  std::set<std::string_view> referenced;
  for (const SnapshotEntry& kept : manifest.snapshots) referenced.insert(kept.blob_refs.begin(), kept.blob_refs.end());
  std::vector<std::string> unreferenced;
  // The names as a list of their own: clang's ranges reject a view of the
  // map's keys over GCC's library, and the fuzzing build is clang's.
  std::vector<std::string_view> stored;
  stored.reserve(manifest.blobs.size());
  for (const auto& blob : manifest.blobs) stored.push_back(blob.first);
  auto next = stored.begin();
  while (std::optional<std::string> name = base::first_unlisted_name(next, stored.end(), referenced))
    unreferenced.push_back(std::move(*name));
  referenced.clear();
  for (const std::string& name : unreferenced) manifest.blobs.erase(name);
  outcome.blobs_garbage_collected = unreferenced.size();

  manifest.key_id = backup_key_id(key);
  // A copy of an archive that is written to at a path of its own goes its
  // own way from here, so the two never read as rollbacks of each other.
  if (!manifest.archive_id || archive_seen_at(destination) != manifest.archive_id)
    manifest.archive_id = new_archive_id();
  manifest.seal = manifest_seal(key, manifest);
  if (auto written = write_backup_manifest(destination, manifest, fsys); !written.ok()) {
    remove_files(run.files, fsys);
    return make_err(std::move(written).error());
  }

  // A record that fails to be written weakens only the next rollback check.
  (void)record_snapshot_seen(destination, manifest);

  // Only now that no manifest lists them may the dropped blobs go.
  for (const std::string& name : unreferenced) (void)fsys.remove_file(blobs_folder / name);
  if (!unreferenced.empty()) store::fsync_dir(blobs_folder, fsys);
  return outcome;
}

}  // namespace tq::backup
