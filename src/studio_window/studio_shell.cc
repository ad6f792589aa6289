/*
 * Builds the shell that links the page, the window and the shared Studio. Messages from the page
 * are either preview commands, run on the window directly, or go to the command dispatcher;
 * messages to the page are posted to the main loop and sent from there.
 */
#include "studio_window/studio_shell.h"

#include "studio/project_paths.h"
#include "studio_app/command_table.h"
#include "studio_app/page_messages.h"
#include "studio_app/web_origins.h"

namespace tq::studio_window {
namespace {

using studio_app::Json;

// A missing or non-numeric value counts as 0, so incomplete bounds still give four numbers.
double number_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_number()) return 0;
  return args[key].get<double>();
}

void run_preview_command(StudioWindow& window, const studio_app::PreviewCommand& command) {
  // An invalid slug or an unknown command name is ignored without an answer to the page.
  if (command.name == "show") {
    const std::string slug = studio::text_argument(command.args, "slug");
    if (studio::is_valid_slug(slug)) window.show_preview(slug);
  } else if (command.name == "hide") {
    window.hide_preview();
  } else if (command.name == "print") {
    window.print_preview();
  } else if (command.name == "bounds") {
    window.place_preview(number_arg(command.args, "x"), number_arg(command.args, "y"), number_arg(command.args, "w"),
                         number_arg(command.args, "h"));
  }
}

}  // namespace

Result<std::unique_ptr<StudioShell>, std::string> open_studio_shell(const std::filesystem::path& sites_root,
                                                                    studio_app::StudioEnvironment env,
                                                                    std::function<void()> on_quit) {
  auto shell = std::make_unique<StudioShell>();
  // The callbacks below keep this plain pointer. It stays valid when the unique_ptr is returned,
  // since only ownership moves and not the object.
  StudioShell* raw = shell.get();
  // Copied first because env is moved into the Studio below, while the window options and the menu
  // need the function too.
  const auto open_in_browser = env.open_in_browser;
  // Other threads reach the page only through the main loop; a message
  // posted after the window is gone is dropped.
  auto sink = [target = std::weak_ptr<StudioWindow*>(shell->page_target)](const Json& message) {
    // The JSON becomes text before posting, so the posted function owns its string and does not
    // refer to the caller's message.
    post_to_main([target, text = studio_app::page_json_text(message)] {
      if (auto window = target.lock(); window && *window) (*window)->send_to_page(text);
    });
  };
  shell->studio = studio_app::Studio::create(sites_root, sink, std::move(env));
  StudioWindowOptions options;
  options.sites_root = sites_root;
  options.open_in_browser = open_in_browser;
  options.on_quit = std::move(on_quit);
  options.on_page_message = [raw](const std::string& text, const std::string&) {
    if (auto preview = studio_app::preview_command_of(text)) {
      if (raw->window) run_preview_command(*raw->window, *preview);
      return;
    }
    studio_app::dispatch_command(raw->studio, text);
  };
  options.on_menu = [raw, open_in_browser](const std::string& id) {
    if (!raw->window) return;
    if (id == "new" || id == "reveal" || id == "publish") {
      raw->window->send_to_page(studio_app::page_json_text(Json{{"kind", "menu"}, {"action", id}}));
    } else if (id == "help") {
      open_in_browser(std::string(studio_app::kHelpPage));
    } else if (id == "reload") {
      raw->window->reload_preview();
    }
  };
  // The page target is filled only after the window has opened. Until then it holds null, and a
  // posted message that runs is dropped.
  TQ_ASSIGN_OR_RETURN(shell->window, StudioWindow::open(std::move(options)));
  *shell->page_target = shell->window.get();
  return shell;
}

}  // namespace tq::studio_window
