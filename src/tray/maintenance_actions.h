// The menu's actions on the store itself: restarting the daemon (the
// uninstaller's stop-only mode, then the daemon client's relaunch, and a
// restart reported only when the old holder is gone and a new process
// holds the store), the diagnostics report, resuming files kept forgotten,
// undoing recent forgets and freeing the space of forgotten folder data.
// The long ones run on a thread each and report through the event loop;
// the others block the loop for their administration calls, never for a
// question's answer. Reads the
// store's lock and its holder note; runs `tavelquorn_uninstall`,
// `tavelquorn_admin` and the daemon beside the tray.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tray/tray_context.h"
#include "tray/tray_event.h"

namespace tq::tray {

void restart_daemon(const TrayContext& context, const SenderHandle& sender);
// The restart thread's body, exposed for tests: the RestartDone it sends.
RestartDone run_stop_daemon_only(const fs::path& uninstaller, const fs::path& daemon_program,
                                 const fs::path& store);

void copy_diagnostics(const TrayContext& context, const SenderHandle& sender);
DiagnosticsDone gather_diagnostics(const fs::path& admin, const fs::path& store);

void resume_forgotten_file(const TrayContext& context, ActionDone done);
void undo_recent_forgets(const TrayContext& context, ActionDone done);
void confirm_reclaim(const TrayContext& context, const SenderHandle& sender, ActionDone done);

// At most 10 lines, then "and <n> more".
std::vector<std::string> display_lines(const std::vector<std::string>& items);

}  // namespace tq::tray
