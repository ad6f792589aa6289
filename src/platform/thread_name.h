// Names of threads as tools such as top and gdb show them. Linux keeps at
// most 15 bytes of a name.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/platform_error.h"

namespace tq::platform {

// The form of `name` that fits 15 bytes: the product prefix "tavelquorn-" is
// shortened to "tq-" when the name is too long (so "tavelquorn-embed-query"
// and "tavelquorn-embed-doc" stay apart), then the name is cut at a UTF-8
// character boundary.
std::string fit_thread_name(std::string_view name);

// Names the calling thread with fit_thread_name(name).
Status<PlatformError> set_current_thread_name(std::string_view name);

// The calling thread's name.
Result<std::string, PlatformError> current_thread_name();

}  // namespace tq::platform
