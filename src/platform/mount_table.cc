/*
 * Decides whether a path lies on a cloud drive by finding its mount in the kernel's table. The
 * overload that takes a file reads and parses the table, resolves links in the path and hands both
 * to the overload that takes a list; that one picks the deepest mount holding the path and looks
 * its type up among known FUSE clients. A table that cannot be read gives no mounts, and the
 * answer is then false.
 */
#include "platform/mount_table.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

namespace tq::platform {
namespace {

namespace fs = std::filesystem;

// The table writes space, tab, newline and backslash in paths as a backslash
// and three octal digits.
std::string decode_octal_escapes(std::string_view text) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && text.size() - i > 3 &&
        octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
      const int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      // Three octal digits reach 511, but a byte ends at 255: \040 becomes a space, while \777 is
      // copied as it stands.
      if (value < 256) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    if (at >= line.size()) break;
    const size_t end = std::min(line.find(' ', at), line.size());
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

// The number of leading folder components of `mount` that `path` shares
// with it, or none when `path` is not at or below `mount`.
std::optional<size_t> depth_below(const fs::path& path, const fs::path& mount) {
  auto p = path.begin();
  size_t depth = 0;
  for (const fs::path& part : mount) {
    if (part.empty()) continue;  // a trailing separator
    // Whole components are compared, so /data/clo does not hold /data/cloud. The root counts as
    // one component: a mount on / has depth 1, one on /data/cloud has depth 3.
    if (p == path.end() || *p != part) return std::nullopt;
    ++p;
    ++depth;
  }
  return depth;
}

}  // namespace

std::vector<MountPoint> parse_mount_table(std::string_view text) {
  std::vector<MountPoint> mounts;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::vector<std::string_view> fields = split_fields(text.substr(start, end - start));
    start = end + 1;
    // id, parent, device, root, mount point, options, optional fields, "-",
    // type, source, super options.
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    // In "36 35 98:0 / /data rw shared:1 - ext4 /dev/sda1 rw", counted from 0, the dash is field 7
    // and the type field 8. The optional fields vary in number, so the type is found from the
    // dash; a line without one, or with nothing after it, is skipped.
    if (fields.size() < 6 || separator + 1 >= fields.size()) continue;
    const std::string point = decode_octal_escapes(fields[4]);
    if (point.empty() || point.front() != '/') continue;
    mounts.push_back(MountPoint{fs::path(point).lexically_normal(), decode_octal_escapes(fields[separator + 1])});
  }
  return mounts;
}

std::vector<MountPoint> read_mount_table(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_mount_table(text.str());
}

bool is_cloud_drive_type(std::string_view fs_type) {
  // The FUSE clients that mount a cloud drive's synchronised folder.
  static constexpr std::string_view kClients[] = {
      "rclone", "onedriver", "google-drive-ocamlfuse", "gcsfuse", "s3fs", "goofys", "mountpoint-s3", "blobfuse2",
  };
  if (!fs_type.starts_with("fuse.")) return false;
  const std::string_view client = fs_type.substr(5);
  return std::find(std::begin(kClients), std::end(kClients), client) != std::end(kClients);
}

bool on_cloud_drive_mount(const fs::path& path, const std::vector<MountPoint>& mounts) {
  const fs::path target = path.lexically_normal();
  const MountPoint* holder = nullptr;
  size_t holder_depth = 0;
  for (const MountPoint& mount : mounts) {
    const std::optional<size_t> depth = depth_below(target, mount.path);
    if (!depth) continue;
    // On equal depth the later mount wins, because it covers the earlier one on the same point.
    if (holder == nullptr || *depth >= holder_depth) {
      holder = &mount;
      holder_depth = *depth;
    }
  }
  return holder != nullptr && is_cloud_drive_type(holder->fs_type);
}

bool on_cloud_drive_mount(const fs::path& path, const fs::path& table_file) {
  const std::vector<MountPoint> mounts = read_mount_table(table_file);
  if (mounts.empty()) return false;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  // If the links cannot be resolved, the absolute path is judged as written.
  if (ec) resolved = fs::absolute(path, ec);
  return on_cloud_drive_mount(resolved, mounts);
}

}  // namespace tq::platform
