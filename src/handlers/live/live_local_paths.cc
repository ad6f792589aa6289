/*
 * Decides whether a path given to a tool may be used, then reads or writes the file there without
 * following links. local_path_rules gathers the allowed roots and refused folders, vet_local_path
 * resolves the folders above a path and tests it against them, and read_local_file and
 * write_local_file take the path it returns. Both reach the file's folder through
 * open_folder_chain and work relative to that open folder, so a link swapped in after the check
 * makes the opening fail.
 */
#include "handlers/live/live_local_paths.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/atomic_file.h"
#include "base/object_key.h"
#include "base/settings.h"
#include "base/text.h"
#include "handlers/arg_checks.h"
#include "handlers/live/published_files.h"
#include "platform/unique_fd.h"
#include "platform/user_folders.h"
#include "state/connector_registry_json.h"

namespace tq::handlers {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folder is resolved in the same way as the paths vet_local_path tests, since the two are
// compared; a refused folder reached through a link would otherwise not match. An absent, empty or
// relative folder adds no rule.
void add_denied(LocalPathRules& rules, const std::optional<fs::path>& folder, std::string what) {
  if (!folder || folder->empty() || !folder->is_absolute()) return;
  rules.denied.push_back({canonicalize_lenient(folder->lexically_normal()), std::move(what)});
}

// Must run before lexically_normal, which drops ".." by text alone: /home/me/link/../a becomes
// /home/me/a even when link leads elsewhere. Only a whole part counts, so a name like a..b passes.
bool has_parent_part(const fs::path& path) {
  for (const fs::path& part : path) {
    if (part == "..") return true;
  }
  return false;
}

// Opens a canonical folder one part at a time from "/", following no link;
// missing parts are made when `create` is set.
Result<UniqueFd, int> open_folder_chain(const fs::path& folder, bool create) {
  UniqueFd current(::open("/", kFolderFlags));
  if (!current) return make_err(errno);
  for (const fs::path& part : folder.relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue;
    UniqueFd next(::openat(current.get(), name.c_str(), kFolderFlags));
    if (!next && errno == ENOENT && create) {
      // EEXIST means someone else made the folder in between, which is as good; the opening below
      // still refuses it if it is a link or a file.
      if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return make_err(errno);
      next.reset(::openat(current.get(), name.c_str(), kFolderFlags));
    }
    if (!next) return make_err(errno);
    // The next part is looked up in the folder just opened, not by its path, so renaming a folder
    // above cannot redirect it.
    current = std::move(next);
  }
  return current;
}

std::string link_text(std::string_view shown) {
  return std::string(shown) +
         " is a symbolic link; only real files are read or written. next: give the path of the file itself.";
}

LocalFileError file_error(LocalFileError::Kind kind, std::string text) {
  LocalFileError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

LocalFileError cannot_read(std::string_view shown, int os_code) {
  return file_error(LocalFileError::Kind::kCannotRead,
                    "can't read " + std::string(shown) + ": " + base::os_error_text(os_code));
}

LocalFileError cannot_write(std::string_view shown, int os_code) {
  return file_error(LocalFileError::Kind::kCannotWrite,
                    "can't write " + std::string(shown) + ": " + base::os_error_text(os_code));
}

LocalFileError exists_error(std::string_view shown) {
  return file_error(LocalFileError::Kind::kExists,
                    std::string(shown) +
                        " already exists; pass overwrite true to replace it, or choose another path");
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped and repeats a
// call broken by a signal. The flush at the end comes before the caller's rename, so that the
// final name does not reach the disk ahead of the bytes.
Status<int> write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_err(errno);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return make_err(errno);
  return {};
}

// Moves `from` to `to` in one folder without replacing anything there.
int rename_no_replace(int dir, const char* from, const char* to) {
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link fails the same way when
  // the name is taken.
  if (::linkat(dir, from, dir, to, 0) != 0) return errno;
  ::unlinkat(dir, from, 0);
  return 0;
}

}  // namespace

// A source that is missing or can't be read adds nothing: without a readable connectors.json the
// home folder is the only root, and with no roots vet_local_path refuses every path.
LocalPathRules local_path_rules(const std::optional<fs::path>& store_dir, const fs::path& account_folder) {
  LocalPathRules rules;
  std::error_code ec;
  if (auto home = platform::home_dir(); home && home->is_absolute()) {
    const fs::path canonical = fs::canonical(*home, ec);
    if (!ec) {
      rules.roots.push_back(canonical);
      rules.home = canonical;
    }
  }
  if (store_dir) {
    if (auto text = base::read_file(*store_dir / "connectors.json"); text.ok()) {
      if (auto registry = state::read_connector_registry_json(*text); registry.ok()) {
        for (const state::ConnectorEntry& entry : registry->connectors) {
          const fs::path root(entry.root);
          if (!root.is_absolute()) continue;
          const fs::path canonical = fs::canonical(root, ec);
          if (!ec) rules.roots.push_back(canonical);
        }
      }
    }
  }

  if (auto dir = base::env_bytes_now("TAVELQUORN_DIR")) add_denied(rules, fs::path(*dir), "TavelQuorn's data folder");
  if (auto local = platform::local_app_data_dir()) add_denied(rules, *local / "TavelQuorn", "TavelQuorn's data folder");
  add_denied(rules, store_dir, "TavelQuorn's store folder");
  add_denied(rules, account_folder, "TavelQuorn's account folder");
  if (auto runtime = base::env_bytes_now("XDG_RUNTIME_DIR")) add_denied(rules, fs::path(*runtime), "the runtime folder");
  add_denied(rules, platform::temp_dir() / ("tavelquorn-" + std::to_string(::getuid())), "the runtime folder");
  add_denied(rules, platform::app_data_dir(), "the configuration folder");
  return rules;
}

// Opens nothing, so the file functions must still guard against changes made after it. The tests
// go from the shape of the path to its root, then the refused folders, hidden parts and private
// names, and the first that fails gives the sentence.
Result<fs::path, std::string> vet_local_path(const LocalPathRules& rules, std::string_view argument,
                                             const fs::path& path, LocalUse use) {
  const std::string shown = path.string();
  if (has_parent_part(path)) {
    return make_err(std::string(argument) + " must not contain \"..\" parts. next: give the full path, like " +
                    "/home/me/Documents/menu.pdf.");
  }
  fs::path lexical = path.lexically_normal();
  // A trailing slash leaves an empty file name: /home/me/site/ becomes /home/me/site.
  if (!lexical.has_filename()) lexical = lexical.parent_path();
  if (!lexical.has_filename() || lexical == lexical.root_path()) {
    return make_err(std::string(argument) + " must name a file or folder, not " + shown + ".");
  }
  // Only the folders above are resolved; the last part stays as given, so that a link there is
  // still seen as a link and refused. If /home/me/docs links to /home/me/papers,
  // /home/me/docs/a.pdf becomes /home/me/papers/a.pdf.
  const fs::path full = canonicalize_lenient(lexical.parent_path()) / lexical.filename();

  // The longest matching root wins, because hidden parts are looked for only below it. With the
  // roots /home/me and /home/me/.work/site, the file /home/me/.work/site/a.html is judged from the
  // second and passes; from the first, .work would refuse it.
  const fs::path* root = nullptr;
  for (const fs::path& r : rules.roots) {
    if (path_starts_with(full, r) && (root == nullptr || r.string().size() > root->string().size())) root = &r;
  }
  if (root == nullptr) {
    return make_err(std::string(argument) + " must be inside your home folder or a folder connected to TavelQuorn, "
                    "and " + shown + " is not. next: choose a path in your home folder.");
  }
  // The home folder holds keys, mail and papers wherever the data folders
  // happen to be; it, or a folder above it, is never one site.
  if (use == LocalUse::kReadFolder && rules.home && path_starts_with(*rules.home, full)) {
    return make_err(shown + " is or holds your home folder, which is never published. next: publish the site's own "
                    "folder.");
  }
  for (const LocalPathRules::Denied& denied : rules.denied) {
    if (path_starts_with(full, denied.folder)) {
      return make_err(shown + " is inside " + denied.what + " (" + denied.folder.string() +
                      "), which no tool may read or write. next: choose a path elsewhere in your home folder.");
    }
    // The other way round: publishing a folder takes in what lies below it, so with
    // /srv/data/store refused, /srv/data can't be published either.
    if (use == LocalUse::kReadFolder && path_starts_with(denied.folder, full)) {
      return make_err(shown + " holds " + denied.what + " (" + denied.folder.string() +
                      "), which is never published. next: publish the site's own folder.");
    }
  }
  for (const fs::path& part : full.lexically_relative(*root)) {
    const std::string name = part.string();
    // The relative path is "." when the path is the root itself, which is not a hidden name.
    if (!name.empty() && name != "." && name.front() == '.') {
      return make_err(shown + " is or is inside a hidden file or folder (" + name +
                      "), which no tool may read or write. next: choose a path with no part that begins with \".\".");
    }
  }
  if (use == LocalUse::kReadFolder) {
    struct stat st {};
    if (::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return make_err(link_text(shown));
  }
  if (use == LocalUse::kReadFile) {
    const std::string name = full.filename().string();
    if (auto why = private_file_reason({name, std::nullopt}))
      return make_err(shown + " " + std::string(*why) + ", which is never uploaded. next: upload another file.");
  }
  return full;
}

Result<std::string, LocalFileError> read_local_file(const fs::path& vetted, std::string_view shown, uint64_t cap) {
  auto dir = open_folder_chain(vetted.parent_path(), false);
  if (!dir.ok()) return make_err(cannot_read(shown, dir.error()));
  const std::string name = vetted.filename().string();
  // Non-blocking, so that a pipe with no writer does not hold the call.
  UniqueFd fd(::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return make_err(file_error(LocalFileError::Kind::kLink, link_text(shown)));
    return make_err(cannot_read(shown, errno));
  }
  struct stat st {};
  // Asked of the open descriptor, so the type and size belong to the very file that is read.
  if (::fstat(fd.get(), &st) != 0) return make_err(cannot_read(shown, errno));
  if (S_ISDIR(st.st_mode)) {
    return make_err(file_error(LocalFileError::Kind::kNotAFile, "file must be a file, not a folder"));
  }
  if (!S_ISREG(st.st_mode)) {
    return make_err(file_error(LocalFileError::Kind::kNotAFile,
                               "file must be a regular file, and " + std::string(shown) +
                                   " is a pipe, socket or device"));
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  LocalFileError too_large = file_error(LocalFileError::Kind::kTooLarge, "");
  if (size > cap) {
    too_large.size = size;
    return make_err(too_large);
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(size));
  char buffer[65536];
  while (bytes.size() <= cap) {
    // Asks for up to one byte past the cap, which is enough to tell that the file grew too large.
    // With a cap of 100000 the first read wants 65536 bytes and, if it is filled, the second
    // 34465; a total of 100001 is refused.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, cap + 1 - bytes.size()));
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_err(cannot_read(shown, errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  if (bytes.size() > cap) {
    too_large.size = bytes.size();
    return make_err(too_large);
  }
  return bytes;
}

Status<LocalFileError> write_local_file(const fs::path& vetted, std::string_view shown, std::string_view bytes,
                                        bool overwrite) {
  auto dir = open_folder_chain(vetted.parent_path(), true);
  if (!dir.ok()) return make_err(cannot_write(shown, dir.error()));
  const std::string name = vetted.filename().string();
  struct stat st {};
  // Looks at the name itself, not at where a link leads. Without overwrite, anything found there
  // ends the call before a temporary file is made.
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!overwrite) return make_err(exists_error(shown));
    if (S_ISLNK(st.st_mode)) return make_err(file_error(LocalFileError::Kind::kLink, link_text(shown)));
    if (!S_ISREG(st.st_mode)) {
      return make_err(file_error(LocalFileError::Kind::kNotAFile,
                                 std::string(shown) + " is not a file, so it is not replaced. next: choose another "
                                                      "path."));
    }
  }

  // Made in the target's own folder, since a rename can't cross file systems; O_EXCL makes the
  // opening fail rather than reuse a file already there.
  const std::string temporary = "." + name + "." + ObjectKey::generate().to_string() + ".tmp";
  UniqueFd fd(::openat(dir->get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return make_err(cannot_write(shown, errno));
  // Defined only once the file was created, so a failed opening never removes someone else's file.
  auto discard = [&] { ::unlinkat(dir->get(), temporary.c_str(), 0); };
  if (auto written = write_all(fd.get(), bytes); !written.ok()) {
    discard();
    return make_err(cannot_write(shown, written.error()));
  }
  fd.reset();
  // renameat puts the new file in place at one stroke, so whoever opens the name gets the old
  // bytes or the new, never a part.
  const int moved = overwrite ? (::renameat(dir->get(), temporary.c_str(), dir->get(), name.c_str()) == 0 ? 0 : errno)
                              : rename_no_replace(dir->get(), temporary.c_str(), name.c_str());
  if (moved != 0) {
    discard();
    if (moved == EEXIST) return make_err(exists_error(shown));
    return make_err(cannot_write(shown, moved));
  }
  ::fsync(dir->get());
  return {};
}

bool local_path_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace tq::handlers
