#include "backup/snapshot_seen.h"

#include <algorithm>
#include <system_error>

#include "base/atomic_file.h"
#include "platform/store_naming.h"
#include "platform/user_folders.h"

namespace tq::backup {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> record_path(const fs::path& destination) {
  const auto data = platform::local_app_data_dir();
  if (!data) return std::nullopt;
  std::error_code ec;
  fs::path real = fs::weakly_canonical(destination, ec);
  if (ec) real = destination.lexically_normal();
  return *data / "TavelQuorn" / "backup-seen" / (platform::store_path_hash_hex(real.string()) + ".txt");
}

bool is_snapshot_id(std::string_view text) {
  return text.size() == 26 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
         });
}

}  // namespace

std::optional<std::string> newest_snapshot_seen(const fs::path& destination) {
  const auto path = record_path(destination);
  if (!path) return std::nullopt;
  auto text = base::read_file(*path);
  if (!text.ok()) return std::nullopt;
  std::string id = *text;
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  if (!is_snapshot_id(id)) return std::nullopt;
  return id;
}

EngineStatus record_snapshot_seen(const fs::path& destination, const std::string& snapshot_id) {
  const auto path = record_path(destination);
  if (!path) return {};
  std::error_code ec;
  if (snapshot_id.empty()) {
    fs::remove(*path, ec);
    return {};
  }
  fs::create_directories(path->parent_path(), ec);
  if (ec) return make_err(EngineError::backup("could not record the snapshot in " + path->string() + ": " + ec.message()));
  base::AtomicWriteOptions options;
  options.mode = 0600;
  auto written = base::write_file_atomic(*path, snapshot_id + "\n", options);
  if (!written.ok()) {
    return make_err(EngineError::backup("could not record the snapshot in " + path->string() + ": " +
                                        written.error().message()));
  }
  return {};
}

EngineStatus check_manifest_not_rolled_back(const fs::path& destination, const Manifest& manifest) {
  const std::optional<std::string> seen = newest_snapshot_seen(destination);
  if (!seen) return {};
  const bool as_new = std::any_of(manifest.snapshots.begin(), manifest.snapshots.end(),
                                  [&](const SnapshotEntry& entry) { return entry.id >= *seen; });
  if (as_new) return {};
  return make_err(EngineError::backup(
      "the manifest at " + destination.string() + " lists no snapshot as new as " + *seen +
      ", which this computer wrote there; it may have been rolled back or replaced by an older copy. Nothing was "
      "restored or written; check the destination before trusting it"));
}

}  // namespace tq::backup
