/*
 * Clears the way for one tray per data folder, then gets a daemon running and works out what to
 * tell the user. The lock loop and the signalling of other trays work together through a callback:
 * the loop decides when to ask and when to force, the callback picks the processes. The daemon
 * check talks to its two helper programs by running them to their end and reading the admin tool's
 * JSON, and hands its findings to the event loop as posted events, returning nothing. The start-up
 * notice is returned to the caller instead, and deciding it may rewrite Claude Desktop's
 * configuration on the way. Failures end in a log line, an event or an empty result.
 */
#include "tray/tray_startup.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "client_config/client_paths.h"
#include "client_config/client_setup.h"
#include "client_config/extra_clients.h"
#include "client_config/mcp_entry.h"
#include "base/time.h"
#include "daemon_client/admin_request.h"
#include "local_state/housekeeping_files.h"
#include "platform/identity.h"
#include "platform/process_handle.h"
#include "platform/process_list.h"
#include "tray/program_run.h"
#include "tray/setup_window.h"
#include "tray/start_failure.h"
#include "tray/tray_context.h"
#include "tray/vault_actions.h"

namespace tq::tray {
namespace {

constexpr char kTrayProgramName[] = "tavelquorn_tray";

// Shared by the two places that detect an unstable launch path: the outcome of the Claude Desktop
// update, and the direct path test when Claude Desktop is absent.
const char kMoveText[] =
    "TavelQuorn appears to be running from a temporary location (a mounted disk image, or an unopened download). "
    "Move TavelQuorn.app to your Applications folder and relaunch it from there.";

// The data folder that this system's own entry in a Claude Desktop
// configuration serves when it is another than `target`'s: the folder the
// entry leaves as it is pointed at the tray's.
std::optional<fs::path> other_store_served(const fs::path& config, const client_config::EntryStore& target) {
  const std::optional<client_config::Json> document = client_config::read_json_config(config);
  const client_config::Json::json_pointer entry("/mcpServers/tavelquorn");
  // The order of the tests matters: the document is dereferenced once it is known to exist, and
  // the entry is fetched once the pointer is known to resolve. An entry under this name that is
  // not recognizable as TavelQuorn's own counts as no entry.
  if (!document || !document->contains(entry) || !client_config::is_recognizable_tavelquorn_entry(document->at(entry))) {
    return std::nullopt;
  }
  return client_config::other_store_served_in(config, target);
}

}  // namespace

void end_other_trays(bool force) {
  const pid_t self = ::getpid();
  const uid_t uid = platform::current_uid();
  for (pid_t pid : platform::running_process_ids()) {
    // The list includes the calling process, which would otherwise match every test below and
    // signal itself.
    if (pid == self) continue;
    auto handle = platform::ProcessHandle::open(pid);
    // The handle is opened before the owner and the name are looked up. A process that has already
    // ended, or cannot be opened, is passed over and the scan goes on.
    if (!handle.ok()) continue;
    auto mine = handle.value().runs_as(uid);
    // An owner that cannot be determined is treated like another user's process: no signal is
    // sent.
    if (!mine.ok() || !mine.value()) continue;
    // After an upgrade in place the older tray runs a file that was
    // replaced; it is still a tray to replace.
    if (platform::process_program_name(pid) != kTrayProgramName) continue;
    // The facts above were read while the handle was open; a process still
    // running now is the one they describe.
    if (!handle.value().running()) continue;
    (void)handle.value().send_signal(force ? SIGKILL : SIGTERM);
  }
}

InstanceLock take_instance_lock(const fs::path& data_dir, const std::function<void(bool force)>& end_trays,
                                const InstanceLockTimings& timings) {
  const fs::path path = data_dir / daemon::kTrayLockFileName;
  // Attempts 0, 1 and 2 each try the lock and, if it is taken, end the other trays: the first
  // politely, the next two by force. With the default timings each waits up to 30 polls of 100 ms,
  // about 3 s, so giving way takes roughly 9 s.
  for (int attempt = 0;; ++attempt) {
    if (attempt == 3) {
      log_line("another TavelQuorn tray app is running for " + data_dir.string() +
               " and wouldn't quit; exiting instead of adding a second icon");
      return {InstanceLock::Outcome::kGaveWay, std::nullopt};
    }
    auto taken = platform::try_lock_file(path);
    // An error here means the lock could not be tried, which is different from another process
    // holding it. The loop stops without signalling anyone, and the caller gets an outcome of its
    // own for it.
    if (!taken.ok()) {
      log_line("warning: single-instance lock unavailable: " + taken.error().message);
      return {InstanceLock::Outcome::kUnavailable, std::nullopt};
    }
    if (taken.value()) {
      // Other trays are found by process, not by who holds this file, so one may still be running
      // although the lock was free. It is asked to quit once, without force and without waiting.
      end_trays(false);
      return {InstanceLock::Outcome::kHeld, std::move(taken.value())};
    }
    log_line(std::string("replacing the running tray") + (attempt >= 1 ? " (forcing)" : ""));
    end_trays(attempt >= 1);
    for (int poll = 0; poll < timings.polls; ++poll) {
      std::this_thread::sleep_for(timings.poll);
      auto again = platform::try_lock_file(path);
      // Both a free lock and an error end the wait early. The outer loop then tries again and
      // decides, so the lock that is kept, or the error that is reported, comes from one place.
      if (!again.ok() || again.value()) break;  // released again at once
    }
  }
}

void run_daemon_check(const fs::path& admin, const fs::path& stdio, const fs::path& data_dir,
                      const SenderHandle& sender, const DaemonCheckTimings& timings) {
  using daemon_client::TrayDaemonStatus;
  // Empty when the admin tool could not be started. Its exit code is not looked at; the printed
  // JSON decides.
  const auto status_now = [&]() -> std::optional<TrayDaemonStatus> {
    const ProgramOutcome status = run_to_end(admin, {"status", "--json", "--store-dir", data_dir.string()});
    if (status.start_error) return std::nullopt;
    return daemon_client::read_status_json(status.out);
  };
  const std::optional<TrayDaemonStatus> read = status_now();
  // Without a readable status it is unknown whether a daemon holds the store, so none is started
  // and the check reports that none was found.
  if (!read) {
    (void)sender->post(DaemonChecked{false});
    return;
  }
  // Starting is tried for these two states alone. A degraded or unreachable daemon is reported as
  // not running, but no second one is launched beside it.
  if (*read != TrayDaemonStatus::kNotRunning && *read != TrayDaemonStatus::kStartFailed) {
    (void)sender->post(DaemonChecked{*read == TrayDaemonStatus::kRunning});
    return;
  }
  // Taken before the stdio program runs, so a failure recorded during this run cannot carry an
  // earlier time. It is wall-clock time because it is compared with the record's Unix time.
  const uint64_t started_unix_ms = base::now_unix_ms();
  (void)run_to_end(stdio, {}, {{"TAVELQUORN_DIR", data_dir.string()}});
  (void)sender->post(RefreshTick{});
  // The stdio program gives a slow start 30 s; a daemon that holds the store
  // but does not answer yet is still starting, and what it comes to is what
  // the check tells (ready, or why not), not the moment the wait ran out.
  std::optional<TrayDaemonStatus> after = status_now();
  // An empty status equals neither value, so a status that cannot be read ends the wait.
  const auto still_starting = [](const std::optional<TrayDaemonStatus>& status) {
    return status == TrayDaemonStatus::kDegraded || status == TrayDaemonStatus::kUnreachable;
  };
  const auto give_up_at = std::chrono::steady_clock::now() + timings.settle_limit;
  // The limit is tested between reads, so the last sleep and status run may go past it. With the
  // defaults, a read every 500 ms or so for three minutes comes to at most about 360.
  while (still_starting(after) && std::chrono::steady_clock::now() < give_up_at) {
    std::this_thread::sleep_for(timings.settle_poll);
    after = status_now();
  }
  (void)sender->post(DaemonChecked{after == TrayDaemonStatus::kRunning});
  // The daemon the stdio program started gave up: its reason is told now,
  // not left to a log file. An older record was told when it was made.
  const std::optional<records::StartFailure> failure = pending_start_failure(data_dir);
  // With a start at 5000, a record at 5000 or later is told and one at 4999 is not. An old record
  // falls through to the next branch, which still warns if the daemon is not running. A daemon
  // still degraded or unreachable at the limit gets no warning here.
  if (failure && failure->at_unix_ms >= started_unix_ms) {
    (void)sender->post(ShowMessage{DialogLevel::kWarning, kStartFailedTitle,
                                   start_failure_text(failure->reason, data_dir)});
  } else if (after == TrayDaemonStatus::kNotRunning || after == TrayDaemonStatus::kStartFailed) {
    // Gone without a word of why: that it is not running is still told.
    (void)sender->post(ShowMessage{DialogLevel::kWarning, kStartFailedTitle,
                                   "TavelQuorn's memory server did not start, so your assistants have no memory "
                                   "until it does. Run tavelquorn_admin status --store-dir " + data_dir.string() +
                                       " to see why, then choose Restart TavelQuorn from the TavelQuorn tray icon."});
  }
}

std::optional<StartupNotice> decide_startup_notice(const fs::path& data_dir,
                                                   const std::optional<fs::path>& program_folder) {
  if (!program_folder) return std::nullopt;
  const fs::path stdio = *program_folder / "tavelquorn_stdio";
  const std::optional<client_config::ClientPaths> paths = tray_client_paths(stdio, data_dir);
  const bool claude_desktop = paths && client_config::claude_desktop_present(paths->claude_desktop_configs,
                                                                       paths->claude_desktop_install_dirs);
  if (claude_desktop) {
    // Read before the update below, which rewrites the entry and with it the old data folder. With
    // several configurations, the last one that served another folder is the one named in the
    // notice.
    std::optional<fs::path> served_before;
    for (const fs::path& config : paths->claude_desktop_configs) {
      if (auto other = other_store_served(config, *paths->entry_store)) served_before = std::move(other);
    }
    const client_config::UpsertResult outcome = client_config::upsert_claude_desktop_configs(*paths);
    // Used for the log line alone. The list can be empty, since Claude Desktop may also be
    // recognized by its install folders.
    const std::string config = paths->claude_desktop_configs.empty() ? std::string()
                                                                     : paths->claude_desktop_configs.front().string();
    if (!outcome.ok()) {
      log_line("couldn't update Claude Desktop's config: " + outcome.error().message());
      return std::nullopt;
    }
    using client_config::UpsertOutcome;
    switch (outcome.value()) {
      case UpsertOutcome::kAlreadyConfigured:
        return std::nullopt;
      case UpsertOutcome::kRegistered:
        log_line("registered " + stdio.string() + " with Claude Desktop (" + config + ")");
        return StartupNotice{DialogLevel::kInformation, "TavelQuorn is ready",
                             "TavelQuorn registered itself with Claude Desktop. Fully quit and reopen Claude Desktop "
                             "so it picks up TavelQuorn. To use ChatGPT too, open the TavelQuorn menu and choose "
                             "Connect to ChatGPT.",
                             true};
      case UpsertOutcome::kRepaired:
        // A repair has two causes with different wording: the entry served another data folder, or
        // its program path needed replacing. The folder case is told first when it applies.
        if (served_before) {
          log_line("pointed Claude Desktop's \"tavelquorn\" entry at the data folder " +
                   paths->entry_store->store.string() +
                   " (it served " + served_before->string() + ")");
          return StartupNotice{DialogLevel::kInformation, "TavelQuorn updated",
                               "Claude Desktop's TavelQuorn entry used the data folder " + served_before->string() +
                                   ", so it was pointed at " + paths->entry_store->store.string() +
                                   ", the one this TavelQuorn serves. Restart Claude Desktop to pick up the change."};
        }
        log_line("repaired Claude Desktop's \"tavelquorn\" entry to point at " + stdio.string());
        return StartupNotice{DialogLevel::kInformation, "TavelQuorn updated",
                             "TavelQuorn's previous install location was missing, so its Claude Desktop entry was "
                             "updated to point at the current one. Restart Claude Desktop to pick up the change."};
      case UpsertOutcome::kUnreadableExistingConfig:
        log_line("Claude Desktop's config exists but couldn't be safely read/updated; left untouched; you'll need to "
                 "add the \"tavelquorn\" MCP server entry yourself if it isn't already there");
        return StartupNotice{DialogLevel::kWarning, "Couldn't update Claude Desktop's config",
                             "TavelQuorn couldn't safely update Claude Desktop's config, so it was left untouched. "
                             "You'll need to add the \"tavelquorn\" MCP server entry yourself."};
      case UpsertOutcome::kTavelquornStdioBinaryMissing:
        log_line(stdio.string() + " doesn't exist; not registering with Claude Desktop");
        return std::nullopt;
      case UpsertOutcome::kUnstableLaunchLocation:
        log_line(stdio.string() +
                 " looks like a translocated or disk-image launch path ; not registering with Claude Desktop until "
                 "TavelQuorn is run from a stable location (e.g. /Applications)");
        return StartupNotice{DialogLevel::kWarning, "Move TavelQuorn to Applications", kMoveText};
    }
    // Each case above returns, so this is reached only by an outcome that no case names.
    return std::nullopt;
  }
  // Reached when Claude Desktop is not present or the client paths could not be resolved. No
  // update has tested the launch path then, so it is tested here, ahead of the first-run hint:
  // moving the app comes before connecting clients to it.
  if (client_config::is_unstable_install_path(stdio)) {
    return StartupNotice{DialogLevel::kWarning, "Move TavelQuorn to Applications", kMoveText};
  }
  if (first_run_prompt_due(data_dir)) {
    return StartupNotice{DialogLevel::kInformation, "TavelQuorn is ready",
                         "To use TavelQuorn with ChatGPT, open the TavelQuorn menu and choose Connect to ChatGPT. "
                         "Claude Code and Cursor can be set up from the Setup guide in the same menu. If you install "
                         "Claude Desktop later, open the Setup guide to connect it.",
                         true};
  }
  return std::nullopt;
}

}  // namespace tq::tray
