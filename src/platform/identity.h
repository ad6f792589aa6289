// Who and what this process is: the computer's name, the user id (which stands where other
// platforms show or hash a user's SID), the path of the running program, of
// the program that started it, and of another process's program.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/platform_error.h"

namespace tq::platform {

// The effective uid: the one the kernel reports to our socket peers.
uid_t current_uid();

// The effective uid in decimal, e.g. "1000". Used in the endpoint name and
// wherever the user's identity is shown.
std::string current_user_id_text();

// The running program's path, from /proc/self/exe.
Result<std::filesystem::path, PlatformError> current_program_path();
// The program `name` in the running program's own folder, where every
// install puts the programs that start one another.
Result<std::filesystem::path, PlatformError> program_beside_this_one(std::string_view name);

// `program` with its file name replaced by `name`: where a program of this
// installation finds another one. Linux programs carry no extension.
std::filesystem::path sibling_program_path(const std::filesystem::path& program, std::string_view name);

// The program path of process `pid` from /proc/<pid>/exe; none when it cannot
// be read (the process ended, belongs to another user, or is a kernel thread).
std::optional<std::filesystem::path> process_exe_path(pid_t pid);

// The file name of the program process `pid` runs, without the
// " (deleted)" that /proc adds once that file has been removed or replaced
// (as an upgrade in place renames a new program over the running one);
// none when /proc/<pid>/exe cannot be read.
std::optional<std::string> process_program_name(pid_t pid);

// The process that started this one (after that process ends, whichever
// process adopted this one).
pid_t parent_process_id();

// The program path of the parent process; none when it cannot be read.
std::optional<std::filesystem::path> parent_program_path();

// This computer's name as people know it: COMPUTERNAME, else HOSTNAME, else
// /etc/hostname, else the kernel's host name, at most 100 bytes; "This
// computer" when none of them names one.
std::string computer_name();

// The word the account service lists this computer's platform under.
inline constexpr const char* kPlatformName = "linux";

}  // namespace tq::platform
