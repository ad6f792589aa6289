#include "platform/self_restart.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace tq::platform {

Status<PlatformError> restart_with_env_default(char** argv, const EnvDefault& first,
                                               const std::vector<EnvDefault>& along) {
  if (::getenv(first.name.c_str()) != nullptr) return {};
  for (const EnvDefault& variable : along) {
    if (::setenv(variable.name.c_str(), variable.value.c_str(), 0) != 0) return make_err(last_os_error());
  }
  if (::setenv(first.name.c_str(), first.value.c_str(), 1) != 0) return make_err(last_os_error());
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
  return make_err(os_error_with_message(error, "restarting with " + first.name + " set: " + describe_errno(error)));
}

}  // namespace tq::platform
