// Making the process that holds a store's lock let go of it, as the
// uninstaller does for a full uninstall and for the tray's, the admin tool's
// and an installer's restart: the daemon is asked over its own socket with
// `tavelquorn/stop`, but only after its diagnostics have shown that it
// serves this very store; then the lock is watched. Only when the lock is
// still held after the wait is the holder ended by force, and only when it
// is provably a process of this user and this installation (the daemon, or
// a maintenance tool that opened the store itself): the pid named in the
// lock's holder note, opened as a process handle, running as this user one
// of the programs of the installation folder, while the lock is still held;
// the kill goes through the handle, so a pid reused meanwhile is never hit.
// A holder that runs another installation's program is named at once and
// left running: it would refuse the request. Every outcome is a few lines on
// the given stream, each indented by two spaces. Reads the store's lock
// and its holder note; writes nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

namespace tq::daemon_client {

namespace fs = std::filesystem;

struct StopTimings {
  // The whole store-identity check (handshake and diagnostics).
  std::chrono::milliseconds identity_limit = std::chrono::seconds(30);
  // The stop request itself, once the identity is confirmed.
  std::chrono::milliseconds request_limit = std::chrono::seconds(10);
  // How long the lock may stay held after the request before force is used.
  std::chrono::milliseconds exit_wait = std::chrono::seconds(30);
  std::chrono::milliseconds poll_interval = std::chrono::milliseconds(200);
  std::chrono::milliseconds after_kill_wait = std::chrono::milliseconds(500);
};

struct StopOptions {
  StopTimings timings;
  // The installation folder: a holder is ended by force only while it runs
  // one of the `tavelquorn_*` programs there. None: the running program's
  // folder.
  std::optional<fs::path> program_folder;
};

// The stop request's outcome.
struct StopSent {};
struct NothingAnswered {};
using StopRequestOutcome = std::variant<StopSent, NothingAnswered, std::string>;

// The request alone: the identity check on `canonical_store`, then
// `tavelquorn/stop`. The connection is closed before it returns.
StopRequestOutcome request_daemon_stop(const fs::path& canonical_store, const fs::path& store_dir,
                                       const StopTimings& timings);

// The whole stop for `store_dir` (as the user named it, printed so). True
// when the store's lock is free at the end.
bool stop_resident_daemon(const fs::path& store_dir, const StopOptions& options, std::ostream& out);

}  // namespace tq::daemon_client
