// tavelquorn_tray: the notification-area program. Start-up in its order
// (the data folder, the single-instance lock, the daemon check, the
// start-up notice), then the GLib loop with the icon, the background
// threads and the relay client when this computer shares. It takes no
// arguments: -h / --help prints the usage and starts nothing, any other gets
// the usage and exit code 2 and ends no running tray. Without a display to
// show the icon on it exits 1 with the reason, before the lock, so it ends
// no running tray either. Quitting waits a
// bounded time for the tray's own threads and stops nothing else.
#include <cstdio>
#include <iostream>
#include <stop_token>
#include <string_view>

#include "base/log.h"
#include "base/usage_refusal.h"
#include "base/time.h"
#include "local_state/well_known_paths.h"
#include "platform/child_process.h"
#include "platform/store_naming.h"
#include "platform/user_folders.h"
#include "tray/relay_sharing.h"
#include "tray/tray_controller.h"
#include "tray/tray_startup.h"
#include "tray_windows/tray_windows.h"

namespace {

using namespace tq;
namespace fs = std::filesystem;

int tray_main() {
  base::set_log_tag("tavelquorn_tray");
  platform::ignore_sigpipe();
  const fs::path data_dir = daemon::shell_data_dir();
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) {
    tray::log_line("warning: couldn't create " + data_dir.string() + ": " + ec.message() +
                   "; vaults added this session may not persist until it does");
  }
  // Before the lock: a tray that cannot show its icon (no display) must
  // neither end the running tray nor hold the data folder's lock.
  auto loop = desktop::EventLoop::create();
  if (!loop.ok()) {
    tray::log_line("couldn't start: the tray icon cannot be shown (" + loop.error() +
                   "); nothing was started and a running tray was left as it is");
    return 1;
  }
  tray::InstanceLock lock = tray::take_instance_lock(data_dir, tray::end_other_trays);
  if (lock.outcome == tray::InstanceLock::Outcome::kGaveWay) return 0;

  const std::optional<fs::path> program_folder = daemon::program_folder();
  auto sender = std::make_shared<tray_windows::LoopSender>(loop.value()->poster());
  tray::TrayContext context;
  if (program_folder) {
    (void)context.workers->start("tray-daemon-check", [admin = *program_folder / "tavelquorn_admin",
                                                       stdio = *program_folder / "tavelquorn_stdio", data_dir,
                                                       sender = tray::SenderHandle(sender)](std::stop_token) {
      tray::run_daemon_check(admin, stdio, data_dir, sender);
    });
  }
  std::optional<tray::StartupNotice> notice = tray::decide_startup_notice(data_dir, program_folder);

  tray_windows::DesktopDialogs dialogs;
  tray_windows::DesktopActions actions;
  context.data_dir = data_dir;
  context.account_dir = daemon::account_dir();
  context.program_folder = program_folder;
  context.now_unix_ms = [] { return base::now_unix_ms(); };
  context.dialogs = &dialogs;
  context.desktop = &actions;

  auto runtime = platform::user_runtime_dir();
  const fs::path icon_folder =
      platform::product_runtime_dir(runtime.ok() ? runtime.value() : fs::temp_directory_path()) / "tray-icon";
  tray_windows::TrayWindows windows(*loop.value(), icon_folder, context.addresses, actions);
  tray::TrayController controller(context, windows, windows, sender, std::move(notice));
  sender->attach(&controller);
  windows.attach(&controller);

  tray::start_background_threads(context, sender);
  if (fs::exists(data_dir / tray::kRelayIdentityFile, ec)) tray::RelaySupervisor::shared().start(context, sender);
  (void)loop.value()->poster()->post([&controller] { controller.start(); });
  const int exit_code = loop.value()->run();
  // Before the controller, the windows and the loop go: a thread still
  // blocked after the wait is left, named in the log.
  (void)context.workers->stop_and_wait(tray::kQuitWait);
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr char kUsage[] =
      "Usage: tavelquorn_tray\n"
      "\n"
      "TavelQuorn's icon in the notification area, with the daemon's state and TavelQuorn's settings in "
      "its menu. One tray runs per user: starting it ends any other.\n";
  if (argc >= 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Before anything starts: a tray taking a mistyped word for nothing
  // would end the running one.
  if (argc >= 2) return tq::base::refuse_usage(std::cerr, kUsage, tq::base::unrecognized_argument(argv[1]),
                                              tq::base::kUsageExitCode);
  return tray_main();
}
