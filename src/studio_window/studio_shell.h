// The studio program's main-thread wiring: the shared `Studio` whose page
// sink posts each message to the main loop and hands it to the screens
// view as JSON text, the window whose page messages go to the preview
// commands or the command dispatcher, and the menu's choices. Used by the
// program and by the window tests, with their own environment.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "studio_app/studio.h"
#include "studio_window/studio_window.h"

namespace tq::studio_window {

struct StudioShell {
  std::shared_ptr<studio_app::Studio> studio;
  std::unique_ptr<StudioWindow> window;
  // What posted page messages find when they run; gone with the shell, so
  // a message a worker posts after the window closed is dropped.
  std::shared_ptr<StudioWindow*> page_target = std::make_shared<StudioWindow*>(nullptr);
};

// The window's error text on failure. `on_quit` ends the main loop.
Result<std::unique_ptr<StudioShell>, std::string> open_studio_shell(const std::filesystem::path& sites_root,
                                                                    studio_app::StudioEnvironment env,
                                                                    std::function<void()> on_quit);

}  // namespace tq::studio_window
