// Finds and ends the processes a test started in a folder of its own (or
// that the product started for it): those of this user that run from the
// folder or name it in their command line, environment or working folder,
// and the processes those started.
// A sandbox ends them before it removes its folder, so that no daemon
// outlives its test and writes into a folder that is gone.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace tq::testing {

// Sends `signal` to every process that names one of `dirs` (never to this
// program) and waits for each to end, killing any still there after a
// minute. Returns each one's pid and command line.
std::vector<std::string> end_processes_naming(const std::vector<std::filesystem::path>& dirs, int signal = SIGTERM);

// Once this program has ended in any way, a signal that leaves no time for
// its exit handlers included, a watcher of its own (in a session of its
// own, so that a terminal's Ctrl+C does not end it too) ends the processes
// naming one of `dirs`, as end_processes_naming does, and removes the
// folders. For programs whose tests start what lives for the whole program
// (an X server, a session bus): called before any of it starts, so that
// the watcher counts as older than all of it.
void end_processes_naming_after_this_program(const std::vector<std::filesystem::path>& dirs);

// A process the tests share for the whole program (an X server, a session
// bus), which its owner ends at exit: never ended here, nor what it started.
void keep_for_the_program(pid_t pid);
// The same for every process whose environment holds each of `entries`
// ("NAME=value", or "NAME=" for any value): the services a kept session bus
// starts on demand, and those they start in turn, which are not its
// children and end when it ends.
void keep_for_the_program(const std::vector<std::string>& entries);

}  // namespace tq::testing
