/*
 * Builds PlatformError values from errno numbers, with the wording of system failures kept in one
 * place.
 */
#include "platform/platform_error.h"

#include <cerrno>
#include <cstring>

namespace tq::platform {

std::string describe_errno(int code) {
  // strerrordesc_np is thread-safe and never formats into shared storage.
  const char* text = strerrordesc_np(code);
  // A number the C library does not know, say 9999, gives "Unknown error (os error 9999)".
  std::string out = text != nullptr ? text : "Unknown error";
  out += " (os error " + std::to_string(code) + ")";
  return out;
}

PlatformError os_error(int code) { return PlatformError{code, describe_errno(code)}; }

// Must come straight after the failing call, since a library call in between may change errno.
PlatformError last_os_error() { return os_error(errno); }

PlatformError os_error_with_message(int code, std::string message) {
  return PlatformError{code, std::move(message)};
}

}  // namespace tq::platform
