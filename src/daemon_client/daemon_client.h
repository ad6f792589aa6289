// How a program of the system reaches the daemon that serves a store folder:
// one connection attempt to the store's endpoint (the socket that stands for
// the per-user named pipe; the daemon must run as this user, which the
// kernel's peer credentials show before anything is sent), and
// connect-or-start for the few callers allowed to start a daemon. Both give
// a raw connection on which nothing has been written: a caller that needs a
// preamble writes it itself as its first line.
//
// Starting is serialised by the store's spawn.lock, and a maintenance marker
// whose owner lock is held (a stop in progress) makes callers wait instead
// of racing it. Touches the store's runtime folder (spawn.lock, the marker,
// its owner lock, daemon.stderr.log) and starts the daemon program; reads the
// store's lock holder note and its runtime folder record.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/child_process.h"
#include "platform/local_endpoint.h"
#include "platform/platform_error.h"
#include "platform/unique_fd.h"

namespace tq::daemon_client {

namespace fs = std::filesystem;

// At most this much of daemon.stderr.log is quoted in a failure message.
inline constexpr size_t kStderrTailBytes = 4096;

// One attempt to connect to the daemon of `canonical_store`, waiting at
// most `limit` for a daemon that takes no connection.
Result<platform::UniqueFd, platform::PlatformError> connect_daemon_pipe(
    const fs::path& canonical_store, std::chrono::milliseconds limit = platform::kEndpointConnectLimit);

// The connect limit for a caller with `deadline`: what is left of it, at
// least 1 ms and at most the endpoint's own limit.
std::chrono::milliseconds left_of(std::chrono::steady_clock::time_point deadline);

// Whether a failed connection means that nobody listens is
// `platform::is_not_running_error`.

// The endpoint's path as messages name it; a fixed description when it
// cannot be worked out.
std::string pipe_description(const fs::path& canonical_store);

// Why nobody answers at the store's endpoint while a process holds the
// store, in one sentence that names the holder and where it was looked for
// (a daemon still starting, one whose recorded runtime folder is refused,
// one that listens in a folder it never recorded); none when the store is
// not held.
std::optional<std::string> held_store_unanswered(const fs::path& canonical_store);

// "tavelquorn_daemon" beside the running program.
Result<fs::path, platform::PlatformError> daemon_program_path();

// Starts `program` with no arguments and this process's environment, in a
// session of its own (console signals meant for us do not reach it),
// standard input and output on the null device and standard error into
// `stderr_log`, truncated first.
Result<platform::ChildProcess, platform::PlatformError> spawn_daemon(const fs::path& program,
                                                                     const fs::path& stderr_log);

// "; daemon stderr (<log>):\n" and the last 4096 bytes of the log (from the
// next whole character), or "" when the log is empty or unreadable.
std::string daemon_stderr_tail(const fs::path& stderr_log);

struct EnsureDaemonOptions {
  fs::path spawn_lock;   // spawn_lock_path(runtime_dir)
  fs::path runtime_dir;  // the store's runtime folder, already created
  // None: `daemon_program_path()`.
  std::optional<fs::path> daemon_program;
  // Writes each decision to standard error as "[tavelquorn diag] ...".
  bool diag = false;
  std::chrono::milliseconds deadline = std::chrono::seconds(30);
};

// Connects, or starts the daemon and waits until it answers, all within the
// deadline. The message on failure is one line (plus the daemon's stderr
// tail where it says so). A started daemon is never waited for nor ended:
// one still starting after a time-out keeps running.
Result<platform::UniqueFd, std::string> ensure_daemon(const fs::path& canonical_store,
                                                      const EnsureDaemonOptions& options);

// `ensure_daemon` for a program that serves one store: the store's runtime
// folder is prepared, and a daemon it starts is told the store through
// TAVELQUORN_DIR (set in this process's environment), so the daemon serves
// the very folder asked for whatever the environment said before.
Result<platform::UniqueFd, std::string> ensure_store_daemon(const fs::path& canonical_store,
                                                            std::chrono::milliseconds deadline);

// The restart's second half, after its stop request: waits up to 5 seconds
// for the old daemon's endpoint to go away, then `ensure_daemon` (closing its
// connection at once). None on success, else the message.
std::optional<std::string> relaunch_after_stop(const fs::path& canonical_store, const EnsureDaemonOptions& options);

}  // namespace tq::daemon_client
