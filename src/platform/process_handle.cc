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

namespace tq::platform {
namespace {

std::string proc_path(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

}  // namespace

Result<ProcessHandle, PlatformError> ProcessHandle::open(pid_t pid) {
  if (pid <= 0) return make_err(os_error(ESRCH));
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return make_err(last_os_error());
  return ProcessHandle(pid, UniqueFd(fd));
}

bool ProcessHandle::running() const {
  // A pidfd turns readable once its process has ended.
  pollfd ended{fd_.get(), POLLIN, 0};
  const int ready = ::poll(&ended, 1, 0);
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
  return running_file.st_dev == expected.st_dev && running_file.st_ino == expected.st_ino;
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
  if (::syscall(SYS_pidfd_send_signal, fd_.get(), signal, nullptr, 0) != 0) return make_err(last_os_error());
  return {};
}

}  // namespace tq::platform
