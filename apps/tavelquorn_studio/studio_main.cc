// tavelquorn_studio: one window with a menu bar, the studio's page and a
// project preview, kept to one running copy per user by "studio.lock" in
// the "studio" folder beside the account folder. A second start asks the
// running one to come forward (it touches "studio.raise" there, which the
// running studio watches) and ends with exit code 0. Start-up problems go
// to standard error with the tag "[tavelquorn_studio] ".
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "daemon/well_known_paths.h"
#include "platform/file_lock.h"
#include "studio/project_names.h"
#include "studio/project_paths.h"
#include "studio_app/backup_worker.h"
#include "studio_app/command_table.h"
#include "studio_app/page_messages.h"
#include "studio_app/studio.h"
#include "studio_app/web_origins.h"
#include "studio_window/studio_window.h"

namespace {

using tq::studio_app::Json;

std::filesystem::path studio_folder(const std::filesystem::path& account) {
  if (account.has_relative_path() && account.parent_path() != account) {
    return account.parent_path() / "studio";
  }
  return ".tavelquorn-studio";
}

double number_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_number()) return 0;
  return args[key].get<double>();
}

void run_preview_command(tq::studio_window::StudioWindow& window, const tq::studio_app::PreviewCommand& command) {
  if (command.name == "show") {
    const std::string slug = tq::studio_app::string_arg(command.args, "slug");
    if (tq::studio::is_valid_slug(slug)) window.show_preview(slug);
  } else if (command.name == "hide") {
    window.hide_preview();
  } else if (command.name == "print") {
    window.print_preview();
  } else if (command.name == "bounds") {
    window.place_preview(number_arg(command.args, "x"), number_arg(command.args, "y"), number_arg(command.args, "w"),
                         number_arg(command.args, "h"));
  }
}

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
  const std::filesystem::path account = tq::daemon::account_dir();
  const std::filesystem::path folder = studio_folder(account);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::optional<tq::platform::FileLock> lock;
  auto locked = tq::platform::try_lock_file(folder / "studio.lock");
  if (!locked.ok()) {
    std::fprintf(stderr, "[tavelquorn_studio] no lock file (%s); starting without one\n",
                 locked.error().message.c_str());
  } else if (!*locked) {
    std::ofstream(folder / "studio.raise", std::ios::trunc) << "come forward\n";
    std::fprintf(stderr, "[tavelquorn_studio] already running; asked it to come forward\n");
    return 0;
  } else {
    lock = std::move(*locked);
  }
  const std::filesystem::path sites = tq::studio::sites_root();
  std::filesystem::create_directories(sites, ec);

  std::unique_ptr<tq::studio_window::StudioWindow> window;
  tq::studio_app::StudioEnvironment env = tq::studio_app::default_environment();
  auto open_in_browser = env.open_in_browser;
  // Other threads reach the page only through the main loop.
  auto sink = [&window](const Json& message) {
    std::string text = tq::studio_app::page_json_text(message);
    tq::studio_window::post_to_main([&window, text = std::move(text)] {
      if (window) window->send_to_page(text);
    });
  };
  std::shared_ptr<tq::studio_app::Studio> studio = tq::studio_app::Studio::create(sites, sink, env);
  (void)tq::studio_app::start_backup_worker(studio);

  tq::studio_window::StudioWindowOptions options;
  options.sites_root = sites;
  options.open_in_browser = open_in_browser;
  options.on_quit = [] { gtk_main_quit(); };
  options.on_page_message = [&window, studio](const std::string& text, const std::string&) {
    if (auto preview = tq::studio_app::preview_command_of(text)) {
      if (window) run_preview_command(*window, *preview);
      return;
    }
    tq::studio_app::dispatch_command(studio, text);
  };
  options.on_menu = [&window, open_in_browser](const std::string& id) {
    if (!window) return;
    if (id == "new" || id == "reveal" || id == "publish") {
      window->send_to_page(tq::studio_app::page_json_text(Json{{"kind", "menu"}, {"action", id}}));
    } else if (id == "help") {
      open_in_browser(std::string(tq::studio_app::kHelpPage));
    } else if (id == "reload") {
      window->reload_preview();
    }
  };
  auto opened = tq::studio_window::StudioWindow::open(std::move(options));
  if (!opened.ok()) {
    std::fprintf(stderr, "[tavelquorn_studio] %s\n", opened.error().c_str());
    return 1;
  }
  window = std::move(opened).value();
  watch_for_second_starts(folder / "studio.raise", window.get());
  gtk_main();
  // Command workers and the backup worker are not waited for: they end
  // with the process, before any static object is torn down under them.
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace

int main() { return studio_main(); }
