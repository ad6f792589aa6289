/*
 * Connects to a store's daemon and starts one when none answers. ensure_daemon tries the endpoint,
 * takes the spawn lock, tries again, waits out maintenance and any process that still holds the
 * store, then spawns the daemon and polls until it answers, exits or the deadline passes. The
 * spawn lock is shared by the programs that may start a daemon, so it is held from the second try
 * until the new daemon answers. Failures are explained from the store lock, the runtime record and
 * the daemon's stderr file.
 */
#include "daemon_client/daemon_client.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/text.h"
#include "local_state/runtime_folder.h"
#include "platform/file_lock.h"
#include "platform/identity.h"
#include "platform/local_endpoint.h"
#include "platform/runtime_record.h"
#include "platform/store_naming.h"
#include "store/file_system.h"
#include "store/store_lock.h"

namespace tq::daemon_client {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr char kTimedOut[] = "timed out waiting for the TavelQuorn daemon to become ready";

void diagnostic(bool diag, std::string_view message) {
  if (diag) base::log_text_untagged("[tavelquorn diag] " + std::string(message));
}

std::string cannot_reach(const fs::path& store, const platform::PlatformError& error) {
  return "cannot reach " + pipe_description(store) + ": " + error.message;
}

// Is the spawn lock's absence of a maintenance operation clear? True when a
// start may go on (no marker, or an orphaned one now removed).
bool maintenance_allows_start(const EnsureDaemonOptions& options) {
  // No marker is the common case and needs no lock.
  if (!daemon::maintenance_marker_exists(options.runtime_dir)) return true;
  // The marker alone cannot tell a running stop from one that died, but its owner's lock can. The
  // result lives until this function returns, so an orphaned marker is removed while the lock is
  // held.
  auto owner = platform::try_lock_file(daemon::maintenance_owner_lock_path(options.runtime_dir));
  if (!owner.ok()) {
    diagnostic(options.diag, "could not check the maintenance-owner lock (" + owner.error().message +
                                 "); waiting instead of spawning a new daemon");
    // An unreadable lock counts as maintenance in progress: waiting costs time, while a wrong
    // start could collide with a stop.
    return false;
  }
  if (!owner.value()) {
    diagnostic(options.diag, "a stop is in progress; waiting instead of spawning a new daemon");
    return false;
  }
  diagnostic(options.diag,
             "found an orphaned maintenance marker (its owner lock was free); clearing it and proceeding");
  (void)daemon::remove_maintenance_marker(options.runtime_dir);
  return true;
}

}  // namespace

std::chrono::milliseconds left_of(std::chrono::steady_clock::time_point deadline) {
  // Rounded up, so 2.3 ms left gives 3 ms and the wait does not end just before the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  // A deadline already past still gives 1 ms, so callers must check the clock themselves to stop;
  // ensure_daemon does so in its loops.
  return std::clamp(left, std::chrono::milliseconds(1), platform::kEndpointConnectLimit);
}

Result<platform::UniqueFd, platform::PlatformError> connect_daemon_pipe(const fs::path& canonical_store,
                                                                        std::chrono::milliseconds limit) {
  return platform::connect_store_endpoint(canonical_store, limit);
}

std::string pipe_description(const fs::path& canonical_store) {
  auto path = platform::store_endpoint_path(canonical_store);
  // The path itself cannot be worked out here, so the text shows only the fixed start of the
  // socket's name, fit for a message but not for connecting.
  if (!path.ok()) return "<a socket named tavelquorn-" + platform::current_user_id_text() + "-...>";
  return path.value().string();
}

std::optional<std::string> held_store_unanswered(const fs::path& canonical_store) {
  store::FileSystem& files = store::FileSystem::real();
  // The pid is worth reading only while the lock is held. An empty result tells the caller that
  // nobody holds the store and its own text should stand.
  if (!store::is_store_locked(canonical_store, files)) return std::nullopt;
  const std::optional<uint32_t> pid = store::read_lock_holder_pid(canonical_store, files);
  const std::optional<std::string> program =
      pid ? platform::process_program_name(static_cast<pid_t>(*pid)) : std::nullopt;
  const std::string pid_text = pid ? "pid " + std::to_string(*pid) : std::string();
  // A maintenance tool holds the store while it works, and no daemon is
  // meant to answer then.
  if (program && *program != "tavelquorn_daemon") {
    return *program + " (" + pid_text + ") has this store open, and no daemon can serve it until that program ends";
  }
  // A known program name can only be the daemon's at this point, because the branch above returned
  // for others. Without a name the text falls back to the pid, and without a pid to "another
  // process".
  const std::string holder = program ? "TavelQuorn's daemon (" + pid_text + ")"
                             : pid   ? "process " + std::to_string(*pid)
                                     : std::string("another process");
  const std::string looked_at = pipe_description(canonical_store);
  auto recorded = platform::read_runtime_record(canonical_store);
  if (!recorded.ok()) {
    return holder + " holds this store but cannot be reached: " + recorded.error().message +
           "; stop it and start TavelQuorn again";
  }
  // The record counts only if its pid is the lock holder's: with 410 recorded and 523 holding the
  // lock, it describes some other process and its folder would mislead.
  if (!recorded.value() || !pid || static_cast<uint32_t>(recorded.value()->pid) != *pid) {
    return holder + " holds this store but nothing answers at " + looked_at +
           ", and it has not recorded where it listens: it is still starting, or it was started with another "
           "runtime folder (XDG_RUNTIME_DIR) than this program's; stop it and start TavelQuorn again";
  }
  return holder + " holds this store and keeps its runtime folder in " + recorded.value()->base.string() +
         ", but nothing answers at " + looked_at + ": it is still starting, or it has stopped answering";
}

Result<fs::path, platform::PlatformError> daemon_program_path() {
  // The daemon is looked for beside the running program, not on the search path, so the two must
  // be installed together.
  TQ_ASSIGN_OR_RETURN(fs::path program, platform::current_program_path());
  return platform::sibling_program_path(program, "tavelquorn_daemon");
}

Result<platform::ChildProcess, platform::PlatformError> spawn_daemon(const fs::path& program,
                                                                     const fs::path& stderr_log) {
  platform::SpawnOptions options;
  options.program = program;
  options.stdin_redirect = platform::StdioRedirect::null();
  options.stdout_redirect = platform::StdioRedirect::null();
  // Once detached the daemon has nobody to report to; this file is what daemon_stderr_tail reads
  // back when a start fails.
  options.stderr_redirect = platform::StdioRedirect::to_file(stderr_log);
  // A session of its own keeps the daemon apart from the terminal of the program that started it,
  // which it is meant to outlive.
  options.new_session = true;
  return platform::spawn_process(options);
}

std::string daemon_stderr_tail(const fs::path& stderr_log) {
  auto read = base::read_file(stderr_log);
  // An empty text can be appended as it is, so callers need no case for a missing or empty log.
  if (!read.ok() || read.value().empty()) return "";
  std::string_view bytes = read.value();
  if (bytes.size() > kStderrTailBytes) {
    // The cut may land inside a character. With a limit of 4 and 10 bytes the start is 6; if bytes
    // 6 and 7 are continuation bytes, the tail begins at 8 and is 2 bytes long.
    size_t start = bytes.size() - kStderrTailBytes;
    // Forward to the next character boundary: skip continuation bytes.
    while (start < bytes.size() && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) ++start;
    bytes.remove_prefix(start);
  }
  std::string text;
  for (size_t pos = 0; pos < bytes.size();) {
    char32_t c = 0;
    const size_t length = base::decode_utf8_at(bytes, pos, c);
    // Length 0 marks a byte that starts no valid character. It becomes one replacement character
    // and is stepped over singly, so the loop moves on whatever the log contains.
    if (length == 0) {
      base::append_utf8(text, 0xFFFD);
      ++pos;
    } else {
      text.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return "; daemon stderr (" + stderr_log.string() + "):\n" + text;
}

Result<platform::UniqueFd, std::string> ensure_daemon(const fs::path& canonical_store,
                                                      const EnsureDaemonOptions& options) {
  // Fixed once, so connecting, waiting for locks and start-up all draw on the same time.
  const auto deadline = Clock::now() + options.deadline;
  // A daemon that takes no connection must not hold the caller past its
  // deadline.
  const auto connect_now = [&] { return connect_daemon_pipe(canonical_store, left_of(deadline)); };
  auto first = connect_now();
  if (first.ok()) return std::move(first).value();
  // Only "not running" can be cured by starting a daemon; other errors would just come back, so
  // they end the call here.
  if (!platform::is_not_running_error(first.error())) return make_err(cannot_reach(canonical_store, first.error()));

  // The store held throughout by a process that never answered: its cause,
  // not a plain time-out, is what the caller can act on.
  const auto timed_out = [&canonical_store] {
    std::optional<std::string> held = held_store_unanswered(canonical_store);
    return held ? std::string(kTimedOut) + ": " + *held : std::string(kTimedOut);
  };
  for (;;) {
    if (Clock::now() >= deadline) return make_err(timed_out());
    auto lock = platform::try_lock_file(options.spawn_lock);
    // A lock that cannot be opened is handled like one held elsewhere: keep trying to connect
    // until the deadline, since its holder may be bringing the daemon up.
    if (!lock.ok() || !lock.value()) {
      auto connected = connect_now();
      if (connected.ok()) return std::move(connected).value();
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }
    platform::FileLock spawn_lock = std::move(*lock.value());

    // Another program may have started a daemon between the first try and taking the lock; without
    // this second look a rival would be spawned.
    auto again = connect_now();
    if (again.ok()) return std::move(again).value();
    if (!platform::is_not_running_error(again.error())) return make_err(cannot_reach(canonical_store, again.error()));

    if (!maintenance_allows_start(options)) {
      // Given up before the sleep, so that others are not shut out while this caller merely waits.
      // The next round starts over with a fresh lock and a fresh connect.
      spawn_lock.release();
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }
    // A daemon on its way out no longer answers but holds the store until
    // its process is gone, whatever its stop left behind; one started now
    // would find the store taken and fail.
    if (store::is_store_locked(canonical_store, store::FileSystem::real())) {
      diagnostic(options.diag, "nobody answers but the store is still held; waiting instead of spawning");
      spawn_lock.release();
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }

    diagnostic(options.diag, "no daemon listening yet; spawning tavelquorn_daemon");
    fs::path program;
    if (options.daemon_program) {
      program = *options.daemon_program;
    } else {
      auto found = daemon_program_path();
      if (!found.ok()) return make_err("failed to spawn tavelquorn_daemon: " + found.error().message);
      program = std::move(found).value();
    }
    const fs::path stderr_log = options.runtime_dir / "daemon.stderr.log";
    auto child = spawn_daemon(program, stderr_log);
    if (!child.ok()) return make_err("failed to spawn tavelquorn_daemon: " + child.error().message);

    // Still holding spawn.lock, so nobody else starts one meanwhile.
    for (;;) {
      // Connecting comes before the exit check, so a daemon that answers wins. Connect errors of
      // every kind are retried here, as the endpoint may be half set up.
      auto connected = connect_now();
      if (connected.ok()) return std::move(connected).value();
      auto ended = child.value().try_wait();
      // A failed wait says nothing about the child, so it counts as still running and the deadline
      // ends the loop.
      if (ended.ok() && ended.value()) {
        return make_err("the daemon exited during startup: " + ended.value()->describe() +
                        daemon_stderr_tail(stderr_log));
      }
      // Here the child is our own, so its stderr explains the delay better than a look at who
      // holds the store.
      if (Clock::now() >= deadline) return make_err(std::string(kTimedOut) + daemon_stderr_tail(stderr_log));
      std::this_thread::sleep_for(kPollInterval);
    }
  }
}

Result<platform::UniqueFd, std::string> ensure_store_daemon(const fs::path& canonical_store,
                                                            std::chrono::milliseconds deadline) {
  // The spawned daemon learns its store from this process's environment. The value replaces any
  // earlier one and stays set after this call.
  if (::setenv("TAVELQUORN_DIR", canonical_store.c_str(), 1) != 0) {
    return make_err("cannot pass the store folder " + canonical_store.string() + " to the daemon");
  }
  auto runtime = daemon::runtime_dir(canonical_store);
  if (!runtime.ok()) return make_err(runtime.error().message);
  // Has to come before ensure_daemon, which opens the spawn lock and writes the daemon's stderr
  // file under this folder.
  if (auto prepared = daemon::prepare_runtime_dir(runtime.value()); !prepared.ok()) {
    return make_err(prepared.error().message);
  }
  EnsureDaemonOptions options;
  options.spawn_lock = daemon::spawn_lock_path(runtime.value());
  options.runtime_dir = runtime.value();
  options.deadline = deadline;
  return ensure_daemon(canonical_store, options);
}

// Returns the error text, or nothing once a daemon answers.
std::optional<std::string> relaunch_after_stop(const fs::path& canonical_store, const EnsureDaemonOptions& options) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // Without this wait ensure_daemon could connect to the old daemon while it is stopping and
  // report success. After 5 seconds it goes ahead even if the old one still answers.
  while (Clock::now() < deadline) {
    auto old = connect_daemon_pipe(canonical_store);
    // Any connect error ends the wait, because ensure_daemon sorts out the kinds itself.
    if (!old.ok()) break;
    // Closed before the sleep, so the probe does not keep a connection open on a daemon that is
    // trying to stop.
    old.value().reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto connected = ensure_daemon(canonical_store, options);
  if (!connected.ok()) return connected.error();
  return std::nullopt;
}

}  // namespace tq::daemon_client
