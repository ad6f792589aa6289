/*
 * Detects a changed connector registry with a stat first and a byte comparison second. A snapshot
 * holds both; an equal identity alone answers "unchanged", so a quiet registry costs one stat, and
 * otherwise the bytes decide, so a rewrite with the same content is no change.
 */
#include "watcher/registry_snapshot.h"

#include "base/atomic_file.h"
#include "local_state/connector_registry.h"

namespace tq::watcher {
namespace {

std::filesystem::path registry_path(const std::filesystem::path& store_dir) {
  return store_dir / std::string(daemon::kConnectorRegistryFile);
}

std::optional<std::string> read_bytes(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool RegistrySnapshot::Identity::operator==(const Identity& o) const {
  // The change time counts too: a rewrite of equal length whose modification time was set back
  // still moves it.
  return device == o.device && inode == o.inode && size == o.size && same_time(mtime, o.mtime) &&
         same_time(ctime, o.ctime);
}

std::optional<RegistrySnapshot::Identity> RegistrySnapshot::identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

RegistrySnapshot RegistrySnapshot::take(const std::filesystem::path& store_dir) {
  const std::filesystem::path path = registry_path(store_dir);
  RegistrySnapshot snapshot;
  // The identity first: a change between the two reads then shows as a
  // moved identity next time, never as a missed change.
  snapshot.identity_ = identity_of(path);
  snapshot.bytes_ = read_bytes(path);
  return snapshot;
}

bool RegistrySnapshot::changed_since(const std::filesystem::path& store_dir) const {
  const std::filesystem::path path = registry_path(store_dir);
  // Without a stored identity the bytes decide: a file unreadable both then and now compares none
  // with none and is unchanged.
  if (identity_ && identity_of(path) == identity_) return false;
  return read_bytes(path) != bytes_;
}

}  // namespace tq::watcher
