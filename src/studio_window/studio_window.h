// The studio's one window on GTK 3 and WebKitGTK 4.1: a menu bar, the
// screens view showing the studio's own page from `tqstudio`, and the
// preview view laid over a slot of that page showing one project from
// `tqpreview`. The two views live in separate web contexts, each knowing
// only its own scheme; only the screens view has the `window.ipc` channel,
// and messages are taken only while it shows the screens origin. Messages
// reach the page as the argument of a function call, never inside a
// script's text. Every call and callback runs on the GTK main thread;
// `post_to_main` is the one way in from other threads.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace tq::studio_window {

struct StudioWindowOptions {
  std::filesystem::path sites_root;
  // (text, the screens view's address when it was posted).
  std::function<void(const std::string& text, const std::string& uri)> on_page_message;
  // The text id of a chosen menu item.
  std::function<void(const std::string& id)> on_menu;
  // An https address a previewed page opened in a new window.
  std::function<void(const std::string& url)> open_in_browser;
  // The window was closed or Exit chosen.
  std::function<void()> on_quit;
};

class StudioWindow {
 public:
  // "couldn't open the window: ...", "couldn't create the screens: ..." or
  // "couldn't create the preview: ...".
  static Result<std::unique_ptr<StudioWindow>, std::string> open(StudioWindowOptions options);
  ~StudioWindow();

  // window.tqStudio.on(JSON.parse(<json_text>)) in the screens view.
  void send_to_page(const std::string& json_text);
  void show_preview(const std::string& slug);
  void hide_preview();
  void print_preview();
  void place_preview(double x, double y, double w, double h);
  void reload_preview();
  void present();

  // Runs an async function body in a view and hands back its result as
  // JSON text (or the error's text); for the window tests.
  void call_in_screens(const std::string& body, std::function<void(bool ok, const std::string& text)> done);
  void call_in_preview(const std::string& body, std::function<void(bool ok, const std::string& text)> done);
  bool screens_loaded() const;
  bool preview_loaded() const;
  std::string preview_uri() const;
  bool preview_visible() const;

 private:
  StudioWindow() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs the work on the main thread soon; safe from any thread.
void post_to_main(std::function<void()> work);

}  // namespace tq::studio_window
