// What the tray does before its event loop runs: the single-instance lock
// `tray.lock` in the data folder (an older tray asked to quit, then made to;
// after three attempts the newcomer gives way), the check that brings a
// daemon up through `tavelquorn_stdio` when none runs, and the one notice
// start-up may leave for the user (the Claude Desktop entry's repair, which
// also points it at the tray's data folder, or the first-run hint). Other
// trays are found in the process list and ended only through a process
// handle, when they run as this user and run a program named
// `tavelquorn_tray`.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/file_lock.h"
#include "tray/tray_event.h"

namespace tq::tray {

namespace fs = std::filesystem;

struct StartupNotice {
  DialogLevel level = DialogLevel::kInformation;
  std::string title;
  std::string text;
  // A notice that says TavelQuorn is ready waits until the start-up check
  // finds a daemon serving the store (`DaemonChecked`, or a restart that
  // brought one up); it is not shown while none does.
  bool waits_for_daemon = false;
};

// Signals every other process of this user whose program is named
// `tavelquorn_tray`: SIGTERM, or SIGKILL with `force`.
void end_other_trays(bool force);

struct InstanceLockTimings {
  std::chrono::milliseconds poll = std::chrono::milliseconds(100);
  int polls = 30;
};

struct InstanceLock {
  enum class Outcome { kHeld, kGaveWay, kUnavailable };
  Outcome outcome = Outcome::kUnavailable;
  std::optional<platform::FileLock> lock;
};

// Step 2 of start-up. `end_trays` is `end_other_trays` in the program.
InstanceLock take_instance_lock(const fs::path& data_dir, const std::function<void(bool force)>& end_trays,
                                const InstanceLockTimings& timings = {});

// How long the check reads the status again while a daemon it started
// holds the store without answering yet.
struct DaemonCheckTimings {
  std::chrono::milliseconds settle_poll{500};
  std::chrono::milliseconds settle_limit{std::chrono::minutes(3)};
};

// The daemon check's thread body: the admin tool's status, and the stdio
// program run with TAVELQUORN_DIR when no daemon runs; after that run the
// menu and tooltip are refreshed at once, so the daemon it brought up does
// not read as not responding until the next tick. A daemon still starting
// when the stdio program gave up is waited for (`timings`). Posts
// `DaemonChecked` with what it found, and a warning when the daemon it
// started gave up: with the recorded reason, or, with none recorded, that
// it is not running.
void run_daemon_check(const fs::path& admin, const fs::path& stdio, const fs::path& data_dir,
                      const SenderHandle& sender, const DaemonCheckTimings& timings = {});

// Step 4: the Claude Desktop entry's repair and the notice it leaves. The
// entry serves `data_dir`: a new one names it where a client would not find
// it by itself, and one of another store is pointed at it.
std::optional<StartupNotice> decide_startup_notice(const fs::path& data_dir,
                                                   const std::optional<fs::path>& program_folder);

}  // namespace tq::tray
