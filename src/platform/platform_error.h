// The error value of every platform call: the operating system's error number
// (errno; 0 when the failure has none) and a sentence for people. Owns nothing
// else; every file of src/platform returns it.
#pragma once

#include <string>

namespace tq::platform {

struct PlatformError {
  int code = 0;
  // For a plain system failure the system's own text, e.g.
  // "No such file or directory (os error 2)"; callers add what they were doing.
  std::string message;
};

// The error for the errno value `code`, worded the way the system words it.
PlatformError os_error(int code);
// The error for the current errno.
PlatformError last_os_error();
// An error with our own sentence that still carries an errno for callers that
// sort failures by kind (not found, refused, permission).
PlatformError os_error_with_message(int code, std::string message);

// "<strerror> (os error N)".
std::string describe_errno(int code);

}  // namespace tq::platform
