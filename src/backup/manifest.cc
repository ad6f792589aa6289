/*
 * Loads and stores a destination's manifest, and checks on loading that each blob is listed under
 * the name its entry yields. Reading goes from the file's text through the state parser to that
 * name check, and a failure of either becomes one Backup error with the path in it. Writing goes
 * from the manifest to text to replace_file_durably. Clearing leftover temporaries is a separate
 * call that neither reading nor writing makes.
 */
#include "backup/manifest.h"

#include <span>

#include "backup/durable_file.h"
#include "base/atomic_file.h"

namespace tq::backup {

namespace fs = std::filesystem;

namespace {

std::string_view kind_text(BlobKind kind) { return kind == BlobKind::kSegment ? "segment" : "checkpoint"; }

// The reader checks that names have the writer's shape; this checks that
// each entry is the one its name stands for, so that a name like
// "seg-007-..." or an entry moved under another blob's name is refused.
std::optional<std::string> entry_name_mismatch(const Manifest& manifest) {
  for (const auto& [name, entry] : manifest.blobs) {
    // The name is computed from kind, id and CRC32C, so changing one of these in the entry while
    // its name stays is caught. The lengths are not part of the name and are not checked here.
    if (name != blob_name_for(entry)) {
      return "blob `" + name + "` is listed as " + std::string(kind_text(entry.kind)) + " " +
             std::to_string(entry.segment_id_or_checkpoint_id) + " with CRC32C " + std::to_string(entry.crc32c) +
             ", which is not the blob its name stands for";
    }
  }
  return std::nullopt;
}

// Does what it can and reports nothing: a folder that cannot be listed, such as one not yet
// created, is left alone, and a file that cannot be removed is passed over. The temporary of a
// writer still at work matches too, so no writer may be running in the folder. The folder is
// flushed once, and only if something was removed.
void remove_matching(const fs::path& folder, bool (*is_target)(std::string_view), store::FileSystem& fsys) {
  auto names = fsys.list_dir(folder);
  if (!names.ok()) return;
  bool removed = false;
  for (const std::string& name : *names) {
    if (!is_temporary_name_of(name, is_target)) continue;
    if (fsys.remove_file(folder / name).ok()) removed = true;
  }
  if (removed) store::fsync_dir(folder, fsys);
}

}  // namespace

std::string blob_name_for(const BlobEntry& entry) {
  return state::blob_file_name(entry.kind, entry.segment_id_or_checkpoint_id, entry.crc32c);
}

// The name check runs only on a manifest that parsed, and stops at the first entry that does not
// fit.
Result<Manifest, std::string> parse_backup_manifest(std::string_view text) {
  auto manifest = state::read_manifest_json(text);
  if (!manifest.ok()) return make_err(manifest.error().to_string());
  if (auto mismatch = entry_name_mismatch(*manifest)) return make_err(std::move(*mismatch));
  return std::move(manifest).value();
}

EngineResult<Manifest> read_backup_manifest(const fs::path& destination) {
  const fs::path path = destination / kManifestFileName;
  auto text = base::read_file(path);
  if (!text.ok()) {
    // Only a missing file counts as empty. If other read errors did too, a destination full of
    // snapshots would look new, and the next manifest written would drop them.
    if (text.error().not_found()) return Manifest{};
    return make_err(EngineError::backup("failed to read " + path.string() + ": " + text.error().message()));
  }
  auto manifest = parse_backup_manifest(*text);
  if (!manifest.ok()) {
    return make_err(EngineError::backup(path.string() + " exists but doesn't parse as a valid manifest: " +
                                        manifest.error() +
                                        "; this destination may be corrupted; do not attempt a snapshot or restore "
                                        "against it until this is resolved"));
  }
  return std::move(manifest).value();
}

std::string backup_manifest_text(const Manifest& manifest) { return state::write_manifest_json(manifest); }

EngineStatus write_backup_manifest(const fs::path& destination, const Manifest& manifest, store::FileSystem& fsys) {
  const std::string text = backup_manifest_text(manifest);
  // Comes first because replace_file_durably needs the folder to exist.
  if (auto made = fsys.create_dirs(destination); !made.ok()) return make_err(EngineError::io(made.error()));
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  if (auto written = replace_file_durably(destination, kManifestFileName, std::span<const uint8_t>(bytes, text.size()), fsys);
      !written.ok()) {
    return make_err(EngineError::io(written.error()));
  }
  return {};
}

// Each folder has its own test for the target name: the destination gives up only temporaries of
// "manifest.json", the blobs folder only those of blob files. A file like
// "notes.0123456789abcdef.tmp" stays in both.
void remove_stale_temporaries(const fs::path& destination, store::FileSystem& fsys) {
  remove_matching(
      destination, [](std::string_view target) { return target == kManifestFileName; }, fsys);
  remove_matching(destination / kBlobsFolderName, &state::is_blob_file_name, fsys);
}

}  // namespace tq::backup
