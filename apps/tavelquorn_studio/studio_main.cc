// tavelquorn_studio: one window with a menu bar, the studio's page and a
// project preview, kept to one running copy per user by "studio.lock" in
// the "studio" folder beside the account folder. A second start asks the
// running one to come forward (it touches "studio.raise" there, which the
// running studio watches) and ends with exit code 0. Start-up problems go
// to standard error with the tag "[tavelquorn_studio] ". -h / --help prints
// the usage and opens nothing; any other argument gets the usage and exit
// code 2.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/usage_refusal.h"
#include "local_state/well_known_paths.h"
#include "platform/file_lock.h"
#include "studio/project_names.h"
#include "studio_app/backup_worker.h"
#include "studio_window/studio_shell.h"

namespace {

// Brings the window forward whenever another start touches the file.
void watch_for_second_starts(const std::filesystem::path& raise_file, tq::studio_window::StudioWindow* window) {
  GFile* file = g_file_new_for_path(raise_file.c_str());
  GFileMonitor* monitor = g_file_monitor_file(file, G_FILE_MONITOR_NONE, nullptr, nullptr);
  g_object_unref(file);
  if (!monitor) return;
  g_signal_connect(monitor, "changed",
                   G_CALLBACK(+[](GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer data) {
                     static_cast<tq::studio_window::StudioWindow*>(data)->present();
                   }),
                   window);
}

int studio_main() {
  const std::filesystem::path folder = tq::daemon::studio_dir();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Held, or only open when the lock call failed for another reason than a
  // running studio: either way it stays open until the process ends.
  tq::platform::InstanceLock lock;
  auto locked = tq::platform::try_lock_instance_file(folder / tq::daemon::kStudioLockFile);
  if (!locked.ok()) {
    std::fprintf(stderr, "[tavelquorn_studio] no lock file (%s); starting without one\n",
                 locked.error().message.c_str());
  } else if (locked->state == tq::platform::InstanceLock::State::kBusy) {
    std::ofstream(folder / tq::daemon::kStudioRaiseFile, std::ios::trunc) << "come forward\n";
    std::fprintf(stderr, "[tavelquorn_studio] already running; asked it to come forward\n");
    return 0;
  } else {
    lock = std::move(locked).value();
  }
  const std::filesystem::path sites = tq::studio::sites_root();
  std::filesystem::create_directories(sites, ec);

  auto shell = tq::studio_window::open_studio_shell(sites, tq::studio_app::default_environment(), [] { gtk_main_quit(); });
  if (!shell.ok()) {
    std::fprintf(stderr, "[tavelquorn_studio] %s\n", shell.error().c_str());
    return 1;
  }
  (void)tq::studio_app::start_backup_worker((*shell)->studio);
  watch_for_second_starts(folder / tq::daemon::kStudioRaiseFile, (*shell)->window.get());
  gtk_main();
  // Workers get a bounded wait so a file or a call they are in the middle
  // of ends whole; one still blocked after it ends with the process, before
  // any static object is torn down under it.
  (void)(*shell)->studio->end_workers();
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  constexpr char kUsage[] =
      "Usage: tavelquorn_studio\n"
      "\n"
      "TavelQuorn's studio: one window to make and preview site projects, kept in TavelQuorn Sites in "
      "your home folder. One studio runs per user: starting it again brings the running one forward.\n";
  if (argc >= 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc >= 2) return tq::base::refuse_usage(std::cerr, kUsage, tq::base::unrecognized_argument(argv[1]),
                                              tq::base::kUsageExitCode);
  return studio_main();
}
