#include "live/launch_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/text.h"
#include "fts/utf8.h"
#include "platform/unique_fd.h"

namespace tq::live {
namespace {

using platform::UniqueFd;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The walk's rule for one name: hidden names (".env", ".git", ".pgpass")
// other than ".well-known", where sites publish what others look up, and
// the folders of packages, caches and builds.
bool is_left_out(std::string_view name, bool folder) {
  if (name.starts_with('.') && name != ".well-known") return true;
  return folder && (name == "node_modules" || name == "__pycache__" || name == "venv" || name == "target");
}

// A file passed inline under a path the walk would never send: one of its
// folders or its own name is left out by the walk's rule.
bool is_left_out_path(std::string_view path) {
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    const std::string_view name = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!name.empty() && is_left_out(name, slash != std::string_view::npos)) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The names of a folder (without "." and ".."), sorted by their bytes.
Result<std::vector<Entry>, int> list_folder(int dir_fd) {
  const int fd = ::dup(dir_fd);
  if (fd < 0) return make_err(errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return make_err(error);
  }
  ::rewinddir(dir);
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int error = errno;
      ::closedir(dir);
      if (error != 0) return make_err(error);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), entry->d_type});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// A folder inside the launched one, opened one name at a time from the top
// without following a link at any step, so a folder swapped for a link
// during the walk is refused rather than followed.
Result<UniqueFd, int> open_inner_folder(int root_fd, const std::vector<std::string>& names) {
  UniqueFd current;
  int at = root_fd;
  for (const std::string& name : names) {
    UniqueFd next(::openat(at, name.c_str(), kDirFlags));
    if (!next) return make_err(errno);
    current = std::move(next);
    at = current.get();
  }
  if (!current) {
    current.reset(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    if (!current) return make_err(errno);
  }
  return current;
}

struct Pending {
  std::filesystem::path path;      // for messages
  std::vector<std::string> names;  // from the launched folder down
  std::string rel;                 // relative path, "/"-separated
};

class FolderCollector {
 public:
  FolderCollector(uint64_t limit) : limit_(limit) {}

  Result<CollectedFiles, LiveError> run(const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return make_err(LiveError::folder("no folder at " + folder.string()));
    if (!S_ISDIR(st.st_mode)) return make_err(LiveError::folder(folder.string() + " is not a folder"));
    // The launched folder itself may be reached through a link; nothing
    // inside it is.
    root_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_) return make_err(could_not_read(folder.string(), errno));

    std::vector<Pending> stack;
    stack.push_back({folder, {}, ""});
    while (!stack.empty()) {
      Pending current = std::move(stack.back());
      stack.pop_back();
      auto dir = open_inner_folder(root_.get(), current.names);
      if (!dir.ok()) return make_err(could_not_read(current.path.string(), dir.error()));
      auto entries = list_folder(dir->get());
      if (!entries.ok()) return make_err(could_not_read(current.path.string(), entries.error()));
      for (Entry& entry : *entries) {
        std::string rel = fts::utf8_lossy(entry.name);
        if (!current.rel.empty()) rel = current.rel + "/" + rel;
        unsigned char type = entry.type;
        if (type == DT_UNKNOWN) {
          struct stat entry_st {};
          if (::fstatat(dir->get(), entry.name.c_str(), &entry_st, AT_SYMLINK_NOFOLLOW) != 0) {
            return make_err(could_not_read(rel, errno));
          }
          type = S_ISLNK(entry_st.st_mode)   ? DT_LNK
                 : S_ISDIR(entry_st.st_mode) ? DT_DIR
                 : S_ISREG(entry_st.st_mode) ? DT_REG
                                             : DT_FIFO;
        }
        if (type == DT_LNK || is_left_out(entry.name, type == DT_DIR)) {
          out_.skipped.push_back(std::move(rel));
        } else if (type == DT_DIR) {
          Pending inner{current.path / entry.name, current.names, std::move(rel)};
          inner.names.push_back(entry.name);
          stack.push_back(std::move(inner));
        } else if (type == DT_REG) {
          TQ_TRY(add_file(dir->get(), entry.name, std::move(rel)));
        } else {
          // A FIFO, socket or device: opening or reading it could block,
          // never end, or act on a device.
          out_.skipped.push_back(std::move(rel));
        }
      }
    }
    std::sort(out_.files.begin(), out_.files.end(),
              [](const UploadFile& a, const UploadFile& b) { return a.path < b.path; });
    const bool has_index = std::any_of(out_.files.begin(), out_.files.end(),
                                       [](const UploadFile& f) { return f.path == "index.html"; });
    if (!has_index) return make_err(LiveError::folder(folder.string() + " has no index.html at its top level"));
    return std::move(out_);
  }

 private:
  static LiveError could_not_read(const std::string& what, int os_code) {
    return LiveError::folder("could not read " + what + ": " + base::os_error_text(os_code));
  }

  Status<LiveError> add_file(int dir_fd, const std::string& name, std::string rel) {
    if (out_.files.size() >= kLaunchFileCountLimit) {
      return make_err(LiveError::folder("more than " + std::to_string(kLaunchFileCountLimit) +
                                        " files; publish a smaller folder"));
    }
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      if (errno == ELOOP) {  // became a link since it was listed
        out_.skipped.push_back(std::move(rel));
        return {};
      }
      return make_err(could_not_read(rel, errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return make_err(could_not_read(rel, errno));
    if (!S_ISREG(st.st_mode)) {
      out_.skipped.push_back(std::move(rel));
      return {};
    }
    const uint64_t room = limit_ - out_.total_bytes;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > room) return make_err(LiveError::too_large(out_.total_bytes + size));
    // The file may have grown since: read one byte past the room at most.
    std::string bytes;
    bytes.reserve(static_cast<size_t>(size));
    char buffer[65536];
    while (bytes.size() <= room) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, room + 1 - bytes.size()));
      const ssize_t n = ::read(fd.get(), buffer, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return make_err(could_not_read(rel, errno));
      if (n == 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    if (bytes.size() > room) return make_err(LiveError::too_large(out_.total_bytes + bytes.size()));
    out_.total_bytes += bytes.size();
    UploadFile file;
    file.path = std::move(rel);
    if (base::is_valid_utf8(bytes)) {
      file.content = std::move(bytes);
      file.encoding = "utf8";
    } else {
      file.content = base::encode_base64(bytes);
      file.encoding = "base64";
    }
    out_.files.push_back(std::move(file));
    return {};
  }

  uint64_t limit_;
  UniqueFd root_;
  CollectedFiles out_;
};

}  // namespace

Result<CollectedFiles, LiveError> collect_launch_folder(const std::filesystem::path& folder, uint64_t limit) {
  return FolderCollector(limit).run(folder);
}

Result<CollectedFiles, LiveError> collect_launch_files(const std::vector<catalogue::LaunchFileParam>& files,
                                                       uint64_t limit) {
  CollectedFiles out;
  for (const catalogue::LaunchFileParam& item : files) {
    std::string encoding = item.encoding.value_or("utf8");
    if (encoding != "utf8" && encoding != "base64") {
      return make_err(LiveError::folder(item.path + ": encoding must be utf8 or base64, not " + encoding));
    }
    if (is_left_out_path(item.path)) {
      out.skipped.push_back(item.path);
      continue;
    }
    std::string content = item.content;
    if (encoding == "base64" && !base::decode_base64(content)) {
      // Base64 as `base64 FILE` prints it (wrapped, unpadded, URL-safe)
      // goes out in the one form every decoder reads the same, so the bytes
      // the outgoing check judges are the bytes the service stores.
      std::optional<std::string> bytes = base::decode_lenient_base64(content);
      if (!bytes) return make_err(LiveError::folder(item.path + ": content isn't valid base64"));
      content = base::encode_base64(*bytes);
    }
    const uint64_t size = encoding == "utf8" ? content.size() : content.size() / 4 * 3;
    out.total_bytes += size;
    if (out.total_bytes > limit) return make_err(LiveError::too_large(out.total_bytes));
    out.files.push_back({item.path, std::move(content), std::move(encoding)});
  }
  if (out.files.empty()) return make_err(LiveError::folder("no files to publish"));
  return out;
}

std::vector<std::string> live_project_tags(std::string_view name) {
  return {"tavelquorn-live", "live-project:" + std::string(name)};
}

}  // namespace tq::live
