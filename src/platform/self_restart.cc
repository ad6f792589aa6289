#include "platform/self_restart.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace tq::platform {

Status<PlatformError> restart_with_env_default(char** argv, const std::string& name, const std::string& value) {
  if (::getenv(name.c_str()) != nullptr) return {};
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return make_err(last_os_error());
  // Started by its own path the program keeps its process name (ps, top,
  // pgrep show the file name the kernel was given); /proc/self/exe still
  // reaches a program file that was removed since it started.
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) {
    path[length] = '\0';
    ::execv(path, argv);
  }
  ::execv("/proc/self/exe", argv);
  const int error = errno;
  return make_err(os_error_with_message(error, "restarting with " + name + " set: " + describe_errno(error)));
}

}  // namespace tq::platform
