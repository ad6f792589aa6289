#include "sources/member_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "sources/member_helpers.h"

namespace tq::sources {

namespace {

bool lies_below(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

EngineResult<platform::UniqueFd> open_member_file(const std::filesystem::path& path,
                                                  const std::filesystem::path& root) {
  // The connector's root is the user's own choice and may itself be a link
  // (an export file linked from elsewhere); anything below it is reopened
  // only as the file itself, and only while it still lies below the root.
  const bool below = !root.empty() && path != root;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (below ? O_NOFOLLOW : 0));
  if (fd < 0) return make_err(EngineError::io(IoError::from_os(errno, "opening " + path.string())));
  platform::UniqueFd file(fd);
  if (!below) return file;
  std::error_code ec;
  const std::filesystem::path real_root = std::filesystem::canonical(root, ec);
  if (ec) return make_err(EngineError::io(IoError::from_os(ec.value(), "resolving " + root.string())));
  const std::filesystem::path real_file =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(file.get()), ec);
  if (ec || !lies_below(real_file, real_root)) {
    return make_err(document_error("the member's file is no longer under its source root"));
  }
  return file;
}

IoResult<std::string> read_exact_at(int fd, uint64_t offset, uint64_t length) {
  std::string out(length, '\0');
  uint64_t have = 0;
  while (have < length) {
    const ssize_t got = ::pread(fd, out.data() + have, length - have, static_cast<off_t>(offset + have));
    if (got < 0) {
      if (errno == EINTR) continue;
      return make_err(IoError::from_os(errno, "reading a member"));
    }
    if (got == 0) return make_err(IoError(IoErrorKind::UnexpectedEof, "the file ends before the member does"));
    have += static_cast<uint64_t>(got);
  }
  return out;
}

}  // namespace tq::sources
