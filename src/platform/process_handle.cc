/*
 * Answers questions about one process and signals it. `open` takes a pidfd, the queries read /proc
 * by pid number, and `send_signal` goes through the descriptor. Since the number alone could have
 * passed to a newcomer, a caller that relies on an answer asks `running` after the queries: true
 * then means the pid was not free in between. Programs are matched by device and inode, with the
 * name from /proc used where the file has since been replaced.
 */
#include "platform/process_handle.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace tq::platform {
namespace {

std::string proc_path(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the file at `path` is the one `running` describes.
bool is_file_at(const std::filesystem::path& path, const struct stat& running) {
  struct stat there {};
  return ::stat(path.c_str(), &there) == 0 && same_file(there, running);
}

}  // namespace

Result<ProcessHandle, PlatformError> ProcessHandle::open(pid_t pid) {
  // The kernel would answer EINVAL here; ESRCH lets callers treat a nonsense pid like a process
  // that is gone.
  if (pid <= 0) return make_err(os_error(ESRCH));
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return make_err(last_os_error());
  return ProcessHandle(pid, UniqueFd(fd));
}

bool ProcessHandle::running() const {
  // A pidfd turns readable once its process has ended.
  pollfd ended{fd_.get(), POLLIN, 0};
  const int ready = ::poll(&ended, 1, 0);
  // The zero timeout makes poll answer at once: 0 means nothing to report yet, 1 means ended, and
  // a failed poll (-1) also counts as not running.
  return ready == 0;
}

Result<bool, PlatformError> ProcessHandle::runs_as(uid_t uid) const {
  std::ifstream status(proc_path(pid_, "status"));
  if (!status) return make_err(os_error_with_message(ESRCH, "cannot read " + proc_path(pid_, "status")));
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    long long real = -1;
    long long effective = -1;
    // The line goes on with the saved and filesystem uids, which are not read. Real 1000 with
    // effective 0, as in a set-uid program, matches neither uid 1000 nor uid 0.
    fields >> real >> effective;
    if (!fields) break;
    return real == static_cast<long long>(uid) && effective == static_cast<long long>(uid);
  }
  return make_err(os_error_with_message(EINVAL, "no Uid line in " + proc_path(pid_, "status")));
}

Result<bool, PlatformError> ProcessHandle::runs_program(const std::filesystem::path& program) const {
  // stat() through the /proc link reaches the file the process runs, even
  // one that has been deleted or renamed since.
  struct stat running_file {};
  if (::stat(proc_path(pid_, "exe").c_str(), &running_file) != 0) return make_err(last_os_error());
  struct stat expected {};
  if (::stat(program.c_str(), &expected) != 0) return make_err(last_os_error());
  return same_file(running_file, expected);
}

Result<std::optional<std::string>, PlatformError> ProcessHandle::program_name_in(
    const std::filesystem::path& folder) const {
  constexpr std::string_view kGone = " (deleted)";
  const std::string exe = proc_path(pid_, "exe");
  struct stat running {};
  if (::stat(exe.c_str(), &running) != 0) return make_err(last_os_error());
  std::error_code ec;
  const std::filesystem::path named = std::filesystem::read_symlink(exe, ec);
  if (ec) return make_err(os_error(ec.value()));
  std::error_code folder_ec;
  // Links in `folder` are resolved because the kernel's name has none, and the two are compared as
  // text below. A failure only skips this check; the scan by inode still runs.
  const std::filesystem::path real_folder = std::filesystem::canonical(folder, folder_ec);
  if (!folder_ec) {
    // The kernel names the program by the real path it was started from.
    std::string path = named.string();
    // "/opt/a/tool (deleted)" becomes "/opt/a/tool" unless the running file really sits at the
    // longer name. Only one suffix is cut, so a deleted file whose own name ended that way keeps
    // its name.
    if (path.ends_with(kGone) && !is_file_at(named, running)) path.resize(path.size() - kGone.size());
    const std::filesystem::path started_as(path);
    if (started_as.parent_path() == real_folder) return std::optional<std::string>(started_as.filename().string());
  }
  // Started through another name of a file that is in the folder now.
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (is_file_at(entry.path(), running)) return std::optional<std::string>(entry.path().filename().string());
  }
  // Also reached when the folder cannot be opened for listing: `ec` makes that an empty loop, so
  // the answer is none and not an error.
  return std::optional<std::string>();
}

Result<std::vector<std::filesystem::path>, PlatformError> ProcessHandle::open_file_paths() const {
  std::error_code ec;
  std::filesystem::directory_iterator descriptors(proc_path(pid_, "fd"), ec);
  if (ec) return make_err(os_error(ec.value()));
  std::vector<std::filesystem::path> paths;
  for (const std::filesystem::directory_entry& descriptor : descriptors) {
    std::error_code link_ec;
    std::filesystem::path target = std::filesystem::read_symlink(descriptor.path(), link_ec);
    // A descriptor closed meanwhile, or one of a socket or pipe, names no file.
    if (!link_ec && target.is_absolute()) paths.push_back(std::move(target));
  }
  return paths;
}

Status<PlatformError> ProcessHandle::send_signal(int signal) const {
  // Once the process has ended and been reaped this fails with ESRCH, even if its pid is in use
  // again.
  if (::syscall(SYS_pidfd_send_signal, fd_.get(), signal, nullptr, 0) != 0) return make_err(last_os_error());
  return {};
}

}  // namespace tq::platform
