// The processes running on this computer as the kernel lists them in /proc,
// for a program that must find other copies of itself. Only ids are given:
// whoever acts on one opens a `ProcessHandle` first, so that what it then
// reads and sends concerns that very process. Reads /proc only.
#pragma once

#include <sys/types.h>

#include <vector>

namespace tq::platform {

// Every process id listed now, in no particular order; empty when /proc
// cannot be read.
std::vector<pid_t> running_process_ids();

}  // namespace tq::platform
