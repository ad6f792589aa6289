// The file systems mounted for this process, as the kernel lists them in
// /proc/self/mountinfo: each mount point with its file-system type, and the
// question whether a path lies on a cloud drive that a user-space (FUSE)
// client mounts. Other FUSE mounts (an encrypted home folder, sshfs, an NTFS
// drive) are local enough for a store and are not counted. Reads only the
// table file it is given; a system without one has no mounts to tell about.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tq::platform {

inline constexpr std::string_view kOwnMountTable = "/proc/self/mountinfo";

struct MountPoint {
  std::filesystem::path path;  // octal escapes (\040 for a space) decoded
  std::string fs_type;         // "ext4", "fuse.rclone", "fuseblk", ...
  bool operator==(const MountPoint&) const = default;
};

// The mounts in table order; lines that do not have the table's shape are
// skipped.
std::vector<MountPoint> parse_mount_table(std::string_view text);
// The table read from `file`; empty when it cannot be read.
std::vector<MountPoint> read_mount_table(const std::filesystem::path& file);

// "fuse.<client>" for the FUSE clients of cloud drives ("fuse.rclone",
// "fuse.onedriver", "fuse.google-drive-ocamlfuse", ...).
bool is_cloud_drive_type(std::string_view fs_type);

// Whether the mount that holds `path` (the deepest mount point above it,
// compared folder by folder; of two on the same point the later one) is a
// cloud drive. `path` is taken as absolute and lexically normal.
bool on_cloud_drive_mount(const std::filesystem::path& path, const std::vector<MountPoint>& mounts);
// The same against the table in `table_file`, with the links of the part of
// `path` that exists resolved first.
bool on_cloud_drive_mount(const std::filesystem::path& path,
                          const std::filesystem::path& table_file = std::filesystem::path(kOwnMountTable));

}  // namespace tq::platform
