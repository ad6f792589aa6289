/*
 * Keeps small one-line records on this computer about each backup destination and later compares a
 * manifest with them. Path records are found by a hash of the resolved destination, archive
 * records by the archive id. Once a manifest is written, record_snapshot_seen stores what it
 * holds; before one is built on, check_destination_matches reads the records back through
 * destination_mismatches and turns the first contradiction into an error. The check must come
 * before the recording, which replaces the very values it compares with. A missing or malformed
 * record raises no objection.
 */
#include "backup/snapshot_seen.h"

#include <algorithm>
#include <system_error>

#include "base/atomic_file.h"
#include "platform/store_naming.h"
#include "platform/user_folders.h"

namespace tq::backup {
namespace {

namespace fs = std::filesystem;

// Resolves links and dot parts before hashing, so that different spellings of one folder share a
// record. weakly_canonical accepts a path whose tail does not exist yet; if it fails, the path is
// only tidied as text and links stay in it.
std::string path_hash(const fs::path& destination) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(destination, ec);
  if (ec) real = destination.lexically_normal();
  return platform::store_path_hash_hex(real.string());
}

// "<hash of the real path>.txt": the newest snapshot written there.
std::optional<fs::path> newest_at_path_record(const fs::path& destination) {
  auto folder = snapshot_records_folder();
  if (!folder) return std::nullopt;
  return *folder / (path_hash(destination) + ".txt");
}

// "<hash of the real path>.archive": the archive id written there.
std::optional<fs::path> archive_at_path_record(const fs::path& destination) {
  auto folder = snapshot_records_folder();
  if (!folder) return std::nullopt;
  return *folder / (path_hash(destination) + ".archive");
}

// "archive-<archive id>.txt": the archive's newest snapshot, at any path.
std::optional<fs::path> newest_in_archive_record(const std::string& archive_id) {
  auto folder = snapshot_records_folder();
  if (!folder) return std::nullopt;
  return *folder / ("archive-" + archive_id + ".txt");
}

// Checks the form alone. The fixed length matters to lists_as_new_as, whose plain string
// comparison gives a sensible order only between ids of equal length.
bool is_snapshot_id(std::string_view text) {
  return text.size() == 26 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
         });
}

// The record's one line when it has the form `valid` wants.
std::optional<std::string> read_record(const std::optional<fs::path>& path, bool (*valid)(std::string_view)) {
  // An absent folder, an unreadable file and a malformed line all give none, so a damaged record
  // counts as one never written. The line ending that write_record adds is stripped before `valid`
  // sees the text.
  if (!path) return std::nullopt;
  auto text = base::read_file(*path);
  if (!text.ok()) return std::nullopt;
  std::string line = *text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!valid(line)) return std::nullopt;
  return line;
}

// Passing no line deletes the record. Without a records folder there is nothing to keep, and that
// counts as success.
EngineStatus write_record(const std::optional<fs::path>& path, const std::optional<std::string>& line) {
  if (!path) return {};
  std::error_code ec;
  if (!line) {
    fs::remove(*path, ec);
    return {};
  }
  fs::create_directories(path->parent_path(), ec);
  if (ec) return make_err(EngineError::backup("could not record the snapshot in " + path->string() + ": " + ec.message()));
  base::AtomicWriteOptions options;
  options.mode = 0600;
  auto written = base::write_file_atomic(*path, *line + "\n", options);
  if (!written.ok()) {
    return make_err(EngineError::backup("could not record the snapshot in " + path->string() + ": " +
                                        written.error().message()));
  }
  return {};
}

// Accepts a later id as well as the recorded one, because retention may have pruned the recorded
// snapshot. With S2 recorded, a manifest listing only S3 passes, while one listing only S1, or
// nothing, does not.
bool lists_as_new_as(const Manifest& manifest, const std::string& id) {
  return std::any_of(manifest.snapshots.begin(), manifest.snapshots.end(),
                     [&](const SnapshotEntry& entry) { return entry.id >= id; });
}

}  // namespace

std::optional<fs::path> snapshot_records_folder() {
  const auto data = platform::local_app_data_dir();
  if (!data) return std::nullopt;
  return *data / "TavelQuorn" / "backup-seen";
}

std::optional<std::string> newest_snapshot_seen(const fs::path& destination) {
  return read_record(newest_at_path_record(destination), is_snapshot_id);
}

std::optional<std::string> archive_seen_at(const fs::path& destination) {
  return read_record(archive_at_path_record(destination), state::is_key_id_text);
}

EngineStatus record_snapshot_seen(const fs::path& destination, const Manifest& manifest) {
  // The last entry is the newest because the snapshot writer appends at the end and prunes from
  // the front.
  const std::optional<std::string> newest =
      manifest.snapshots.empty() ? std::nullopt : std::optional<std::string>(manifest.snapshots.back().id);
  EngineStatus first = write_record(newest_at_path_record(destination), newest);
  if (manifest.archive_id) {
    EngineStatus archive = write_record(archive_at_path_record(destination), manifest.archive_id);
    // Keeps the earliest failure for the caller but still attempts the remaining records, so one
    // failed write does not leave the others out of date.
    if (first.ok()) first = std::move(archive);
    // A retention that kept nothing leaves the archive's record as it was:
    // an older copy of it still lists less than this computer saw.
    if (newest) {
      EngineStatus in_archive = write_record(newest_in_archive_record(*manifest.archive_id), newest);
      if (first.ok()) first = std::move(in_archive);
    }
  }
  return first;
}

std::vector<std::string> destination_mismatches(const fs::path& destination, const Manifest& manifest) {
  std::vector<std::string> out;
  const std::string at = "the manifest at " + destination.string();
  if (const std::optional<std::string> seen = newest_snapshot_seen(destination);
      seen && !lists_as_new_as(manifest, *seen)) {
    out.push_back(at + " lists no snapshot as new as " + *seen +
                  ", which this computer wrote there; it may have been rolled back or replaced by an older copy");
  }
  // Compares only where an archive id was recorded for this path; a destination this computer has
  // no record of passes here.
  if (const std::optional<std::string> archive = archive_seen_at(destination)) {
    if (!manifest.archive_id || !manifest.seal) {
      out.push_back(at + " carries no seal, but this computer wrote a sealed one there (archive " + *archive +
                    "); it was replaced by an older or altered manifest");
    } else if (*manifest.archive_id != *archive) {
      out.push_back(at + " belongs to archive " + *manifest.archive_id + ", but this computer wrote archive " +
                    *archive + " there; the destination was replaced by another store's backup");
    }
  }
  if (manifest.archive_id) {
    // Looks up by the manifest's own archive id instead of the path. If this computer took archive
    // A to S5 at one path, a copy ending at S3 under an unrecorded path passes both checks above
    // and is caught here.
    if (const std::optional<std::string> newest =
            read_record(newest_in_archive_record(*manifest.archive_id), is_snapshot_id);
        newest && !lists_as_new_as(manifest, *newest)) {
      out.push_back(at + " lists no snapshot as new as " + *newest + ", which this computer wrote to the same archive (" +
                    *manifest.archive_id + "); it is an older or rolled-back copy of it");
    }
  }
  return out;
}

EngineStatus check_destination_matches(const fs::path& destination, const Manifest& manifest) {
  // Only the first mismatch is reported, so the order of the checks above decides which message
  // the person sees.
  const std::vector<std::string> found = destination_mismatches(destination, manifest);
  if (found.empty()) return {};
  return make_err(EngineError::backup(found.front() +
                                      ". Nothing was restored or written; check the destination before trusting it"));
}

}  // namespace tq::backup
