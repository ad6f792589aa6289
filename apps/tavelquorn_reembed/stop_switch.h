// The crash tests' switch: TAVELQUORN_REEMBED_STOP_AT names a step
// ("locked", "source-read", "group-written", "written", "files-carried",
// "verified", "stand-in-aside", "named-aside", "copy-in-place", "swapped"),
// optionally followed by ":<n>" for its n-th time, and the program kills
// itself with SIGKILL when it gets there, as a power cut or an impatient
// user would. Unset: no effect.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "maintenance/reembed_run.h"

namespace tq::reembed {

std::function<void(maintenance::ReembedStep)> stop_switch(const std::optional<std::string>& value);

}  // namespace tq::reembed
