// A handle on another running process, taken by its pid (a pidfd), for a
// program that must end a process it knows only from a pid written down
// earlier. What /proc says of the process is read while the handle is open,
// and `running` afterwards proves those facts were about this very process:
// a pid that was reused after the process ended belongs to a newcomer the
// handle never refers to, and a signal sent through the handle can only
// reach the process it was opened on.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/platform_error.h"
#include "platform/unique_fd.h"

namespace tq::platform {

class ProcessHandle {
 public:
  // Fails with ESRCH when no such process runs.
  static Result<ProcessHandle, PlatformError> open(pid_t pid);

  pid_t pid() const { return pid_; }

  // True until the process has ended.
  bool running() const;

  // Whether the process's real and effective uids are both `uid`.
  Result<bool, PlatformError> runs_as(uid_t uid) const;

  // Whether the process runs the file at `program` (the same file by device
  // and inode, so a link of another name to it counts and a file replaced
  // at that path since the start does not).
  Result<bool, PlatformError> runs_program(const std::filesystem::path& program) const;

  // The name of the program of `folder` the process runs, or none: a file
  // now in `folder` (by device and inode, so a link of another name counts),
  // or one that was at its path when the process started and has since
  // been renamed over or removed (an install renames a new copy over the
  // running one, and the kernel then names the old path with " (deleted)";
  // a file truly so named is told apart by its inode). Only a process of
  // this user's can be asked.
  Result<std::optional<std::string>, PlatformError> program_name_in(const std::filesystem::path& folder) const;

  // The paths of the files the process holds open, as the kernel names
  // them; only a process of this user's can be asked.
  Result<std::vector<std::filesystem::path>, PlatformError> open_file_paths() const;

  Status<PlatformError> send_signal(int signal) const;

 private:
  ProcessHandle(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}

  pid_t pid_;
  UniqueFd fd_;
};

}  // namespace tq::platform
