#include "ingest/root_files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "base/text.h"
#include "ingest/walk_rules.h"

namespace tq::ingest {

namespace {

IoError os_error(int code, const std::filesystem::path& path) { return IoError::from_os(code, path.string()); }

// The components of a "/"-separated relative path; none when one of them is
// empty, "." or "..".
std::optional<std::vector<std::string_view>> components_of(std::string_view relative) {
  std::vector<std::string_view> parts = base::split_on(relative, '/');
  for (std::string_view part : parts) {
    if (part.empty() || part == "." || part == "..") return std::nullopt;
  }
  return parts;
}

// Opens the file through each component with O_NOFOLLOW; errno of the
// first failure (ELOOP when the last component is a link).
IoResult<OpenedFile> open_components(int root_fd, const std::vector<std::string_view>& parts,
                                     const std::filesystem::path& shown) {
  platform::UniqueFd current;
  int dir = root_fd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return make_err(os_error(errno, shown));
    current.reset(fd);
    dir = current.get();
  }
  const std::string last(parts.back());
  // O_NONBLOCK: a FIFO put in a file's place must not hang the reader.
  const int fd = ::openat(dir, last.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return make_err(os_error(errno, shown));
  OpenedFile file;
  file.fd.reset(fd);
  if (::fstat(fd, &file.st) != 0) return make_err(os_error(errno, shown));
  if (!S_ISREG(file.st.st_mode)) return make_err(IoError(IoErrorKind::InvalidInput, shown.string() + ": not a regular file"));
  return file;
}

}  // namespace

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty() && std::next(q) == prefix.end()) return true;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto parts = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const std::filesystem::path& part : p) {
      if (!part.empty() && part != ".") out.push_back(part);
    }
    return out;
  };
  return parts(a) == parts(b);
}

IoResult<platform::UniqueFd> open_root_dir(const std::filesystem::path& root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return make_err(os_error(errno, root));
  return platform::UniqueFd(fd);
}

IoResult<platform::UniqueFd> open_child_dir(int dir_fd, std::string_view name, const std::filesystem::path& shown) {
  const std::string n(name);
  const int fd = ::openat(dir_fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return make_err(os_error(errno, shown));
  return platform::UniqueFd(fd);
}

IoResult<OpenedFile> open_file_below(const std::filesystem::path& root, std::string_view relative_uri) {
  const std::string relative_path = path_bytes_of_source_uri(relative_uri);
  const std::filesystem::path shown = root / std::filesystem::path(relative_path);
  const std::optional<std::vector<std::string_view>> parts = components_of(relative_path);
  if (!parts) return make_err(IoError(IoErrorKind::InvalidInput, shown.string() + ": not a path below the root"));
  auto root_fd = open_root_dir(root);
  if (!root_fd.ok()) return make_err(std::move(root_fd).error());
  auto opened = open_components(root_fd->get(), *parts, shown);
  if (opened.ok() || opened.error().os_code() != ELOOP) return opened;

  // The last component is a link: follow it only to a file inside the root,
  // then open that target without following anything.
  std::error_code ec;
  const std::filesystem::path canonical_root = std::filesystem::canonical(root, ec);
  if (ec) return opened;
  const std::filesystem::path target = std::filesystem::canonical(shown, ec);
  if (ec || !path_starts_with(target, canonical_root)) {
    return make_err(IoError(IoErrorKind::PermissionDenied, shown.string() + ": a link to a file outside the root"));
  }
  const std::string inside = target.lexically_relative(canonical_root).generic_string();
  const std::optional<std::vector<std::string_view>> target_parts = components_of(inside);
  if (!target_parts) return opened;
  return open_components(root_fd->get(), *target_parts, shown);
}

IoResult<std::string> read_opened_file(const OpenedFile& file, uint64_t cap) {
  std::string bytes;
  const uint64_t expected = static_cast<uint64_t>(file.st.st_size);
  bytes.reserve(static_cast<size_t>(std::min(expected, cap) + 1));
  char buffer[65536];
  off_t offset = 0;
  while (bytes.size() <= cap) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, cap + 1 - bytes.size()));
    const ssize_t n = ::pread(file.fd.get(), buffer, want, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return make_err(IoError(IoErrorKind::Other, "the file would block"));
      return make_err(IoError::from_os(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return bytes;
}

std::optional<__int128> mtime_ns_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<__int128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace tq::ingest
