// The bytes of "connectors.json" as a pass saw them, so the pass can tell
// when another process (the tray, an admin call) changed the registry under
// it. A read that fails is a state of its own: a change between readable
// and unreadable counts as a change. Reads only that file.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tq::watcher {

class RegistrySnapshot {
 public:
  static RegistrySnapshot take(const std::filesystem::path& store_dir);

  // Whether the file now differs from the snapshot. The bytes are read
  // again only when the file's identity, size or times moved.
  bool changed_since(const std::filesystem::path& store_dir) const;
  bool operator==(const RegistrySnapshot& other) const { return bytes_ == other.bytes_; }

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const Identity& o) const;
  };
  static std::optional<Identity> identity_of(const std::filesystem::path& path);

  std::optional<std::string> bytes_;
  std::optional<Identity> identity_;
};

}  // namespace tq::watcher
