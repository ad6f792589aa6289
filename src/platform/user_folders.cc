/*
 * Finds the user's standard folders and makes or checks private ones. Lookups of the data, config,
 * temporary and runtime folders try an environment variable first and then a default place; an
 * empty or relative value there counts as unset. Private folders must belong to the effective user
 * and be closed to group and others, which check_private_dir decides and explains.
 * ensure_private_dir ends in that same check, so a folder that already existed is held to the same
 * rules.
 */
#include "platform/user_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/identity.h"

namespace tq::platform {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The XDG base-directory rules ignore relative values.
std::optional<fs::path> absolute_env_dir(const char* name) {
  auto value = env_value(name);
  if (!value || (*value)[0] != '/') return std::nullopt;
  return fs::path(*value);
}

// The strings in entry point into buffer, so the result is copied into a path before the buffer
// goes. On ERANGE the buffer doubles, from 16384 bytes when sysconf gives no size, until it
// reaches 1 MiB.
std::optional<fs::path> password_home() {
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return fs::path(found->pw_dir);
}

// The mask drops the file type bits, so 0100755 prints as 0755.
std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// stat follows a link, unlike the lstat in check_private_dir, so a linked XDG_RUNTIME_DIR can
// pass. The mask 077 holds the group and other bits: 0700 leaves 0, while 0750 leaves 050 and is
// refused.
bool usable_xdg_runtime_dir(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Allocated and never freed, so it stays usable while other statics are destroyed at exit.
fs::path& login_runtime_root_slot() {
  static fs::path* root = new fs::path("/run/user");
  return *root;
}

}  // namespace

const fs::path& login_runtime_root() { return login_runtime_root_slot(); }

void set_login_runtime_root_for_testing(fs::path root) { login_runtime_root_slot() = std::move(root); }

std::optional<fs::path> home_dir() {
  if (auto home = env_value("HOME")) return fs::path(*home);
  return password_home();
}

std::optional<fs::path> local_app_data_dir() {
  if (auto dir = absolute_env_dir("XDG_DATA_HOME")) return dir;
  return home_local_app_data_dir();
}

std::optional<fs::path> app_data_dir() {
  if (auto dir = absolute_env_dir("XDG_CONFIG_HOME")) return dir;
  return home_app_data_dir();
}

std::optional<fs::path> home_local_app_data_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<fs::path> home_app_data_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config";
}

std::optional<fs::path> user_cache_dir() {
  if (auto dir = absolute_env_dir("XDG_CACHE_HOME")) return dir;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".cache";
}

std::optional<fs::path> documents_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Documents";
}

fs::path temp_dir() {
  if (auto dir = absolute_env_dir("TMPDIR")) return *dir;
  return fs::path("/tmp");
}

Status<PlatformError> ensure_private_dir(const fs::path& dir, LooseModes loose) {
  // Only the last component is created, so the parent must exist. EEXIST is no failure yet: a
  // file, a link or another user's folder may stand there, which the check below sorts out.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    int code = errno;
    return make_err(os_error_with_message(
        code, "cannot create " + dir.string() + ": " + describe_errno(code)));
  }
  return check_private_dir(dir, loose);
}

Status<PlatformError> check_private_dir(const fs::path& dir, LooseModes loose) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    int code = errno;
    return make_err(os_error_with_message(code, dir.string() + ": " + describe_errno(code)));
  }
  if (S_ISLNK(st.st_mode)) {
    return make_err(os_error_with_message(
        ELOOP, dir.string() + " is a symbolic link; a private folder is expected there"));
  }
  if (!S_ISDIR(st.st_mode)) {
    return make_err(os_error_with_message(ENOTDIR, dir.string() + " is not a folder"));
  }
  if (st.st_uid != ::geteuid()) {
    return make_err(os_error_with_message(
        EPERM, dir.string() + " belongs to uid " + std::to_string(st.st_uid) +
                   ", not to this user (uid " + current_user_id_text() + ")"));
  }
  if ((st.st_mode & 077) != 0) {
    // The owner was checked above, so the mode is changed only for a folder found to be the user's
    // own. If chmod fails, the folder is refused and the message shows its old mode.
    if (loose == LooseModes::kTighten && ::chmod(dir.c_str(), 0700) == 0) return {};
    return make_err(os_error_with_message(
        EPERM, dir.string() + " is open to other users (mode " + octal_mode(st.st_mode) +
                   "); it must be 0700"));
  }
  return {};
}

// Tries three places in order; for uid 1000 with the default roots these are XDG_RUNTIME_DIR,
// /run/user/1000 and /tmp/tavelquorn-1000. Only the last is created, and only its failure is
// returned; the first two are passed over silently when they do not qualify.
Result<fs::path, PlatformError> user_runtime_dir() {
  if (auto xdg = absolute_env_dir("XDG_RUNTIME_DIR"); xdg && usable_xdg_runtime_dir(*xdg)) {
    return *xdg;
  }
  // What the login session sets XDG_RUNTIME_DIR to, for the programs of a
  // client that passed on only a few variables.
  const fs::path session = login_runtime_root() / current_user_id_text();
  if (check_private_dir(session).ok()) return session;
  fs::path fallback = fallback_runtime_dir();
  TQ_TRY(ensure_private_dir(fallback));
  return fallback;
}

fs::path fallback_runtime_dir() { return temp_dir() / ("tavelquorn-" + current_user_id_text()); }

}  // namespace tq::platform
