// Starting this program again in its own process (same pid, same arguments,
// same open descriptors) with one more environment variable. For settings
// that a library reads from the environment when it loads, before main can
// set them. Touches nothing but the environment and the process image.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/platform_error.h"

namespace tq::platform {

struct EnvDefault {
  std::string name;
  std::string value;
};

// When `first.name` is not set, sets it, and every variable of `along` that
// is not set either, and replaces this program with a fresh start of itself
// (/proc/self/exe, `argv` as given), which does not return. Returns when
// `first.name` was set already (whatever its value: a setting the user
// chose stays, and `along` is left alone with it), or with the error when
// the restart failed; the variables then stay set, so the children this
// program starts get them. Call it first thing in main, before any thread
// or descriptor exists.
Status<PlatformError> restart_with_env_default(char** argv, const EnvDefault& first,
                                               const std::vector<EnvDefault>& along = {});

}  // namespace tq::platform
