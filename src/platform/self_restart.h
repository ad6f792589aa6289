// Starting this program again in its own process (same pid, same arguments,
// same open descriptors) with one more environment variable. For settings
// that a library reads from the environment when it loads, before main can
// set them. Touches nothing but the environment and the process image.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/platform_error.h"

namespace tq::platform {

// When `name` is not set, sets it to `value` and replaces this program with
// a fresh start of itself (/proc/self/exe, `argv` as given), which does not
// return. Returns when `name` was set already (whatever its value: a
// setting the user chose stays), or with the error when the restart failed;
// the variable then stays set, so the children this program starts get it.
// Call it first thing in main, before any thread or descriptor exists.
Status<PlatformError> restart_with_env_default(char** argv, const std::string& name, const std::string& value);

}  // namespace tq::platform
