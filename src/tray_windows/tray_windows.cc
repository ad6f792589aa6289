/*
 * Carries the tray's requests for dialogs, icon and web windows to the desktop layer, and brings
 * events back to the controller. Icon clicks and sender events are queued on the loop, while a
 * page's messages go to the controller directly. Each path back first tests that a controller is
 * set and otherwise drops the event. Windows are kept in a map by kind, one for each, and closing
 * one is put off through the loop so that it is not destroyed inside its own callback.
 */
#include "tray_windows/tray_windows.h"

#include <gtk/gtk.h>

#include "account_pages/browser_open.h"
#include "desktop/dialogs.h"
#include "tray/builder_window.h"
#include "tray/icon_image.h"

namespace tq::tray_windows {
namespace {

desktop::DialogKind kind_of(tray::DialogLevel level) {
  return level == tray::DialogLevel::kWarning ? desktop::DialogKind::kWarning : desktop::DialogKind::kInformation;
}

// The names are used in error texts only, where the setup window is called "settings". The last
// return covers a value outside the enum.
std::string window_name(tray::WindowKind kind) {
  switch (kind) {
    case tray::WindowKind::kSetup: return "settings";
    case tray::WindowKind::kAccount: return "account";
    case tray::WindowKind::kKeys: return "keys";
    case tray::WindowKind::kBuilder: return "builder";
  }
  return "settings";
}

// "couldn't open the window: x" -> "couldn't open the <name> window: x".
std::string named_failure(tray::WindowKind kind, const std::string& error) {
  const std::string name = window_name(kind);
  // Tries the four openings made of two verbs and two nouns; an error with none of them is
  // returned unchanged. The match is on exact wording, so a change to those texts in the desktop
  // layer would leave the window's name out.
  for (const char* what : {"window", "webview"}) {
    for (const char* verb : {"couldn't open the ", "couldn't create the "}) {
      const std::string prefix = std::string(verb) + what + ": ";
      if (error.starts_with(prefix)) return std::string(verb) + name + " " + what + ": " + error.substr(prefix.size());
    }
  }
  return error;
}

}  // namespace

// Open boxes are kept by the desktop layer, not by this object, so they have to be closed here or
// they could outlast it.
DesktopDialogs::~DesktopDialogs() { desktop::close_open_dialogs(); }

void DesktopDialogs::show(tray::DialogLevel level, const std::string& title, const std::string& text, Closed closed) {
  desktop::show_message(kind_of(level), title, text, std::move(closed));
}

void DesktopDialogs::ask(tray::DialogLevel level, const std::string& title, const std::string& text,
                         const std::vector<std::string>& buttons, Answered answered) {
  desktop::ask_question(kind_of(level), title, text, buttons, std::move(answered));
}

void DesktopDialogs::pick_folder(const std::string& title, Picked picked) {
  desktop::choose_folder(title, std::move(picked));
}

void DesktopDialogs::pick_file(const std::string& title, const std::string& filter_name,
                               const std::vector<std::string>& extensions, Picked picked) {
  desktop::choose_file(title, filter_name, extensions, std::move(picked));
}

void DesktopDialogs::withdraw(const std::string& title) { desktop::close_boxes_titled(title); }

void DesktopActions::open_external(const std::string& url) { (void)account_pages::open_in_browser(url); }

void DesktopActions::open_folder(const fs::path& folder) { account_pages::show_in_explorer(folder); }

Status<std::string> DesktopActions::copy_to_clipboard(const std::string& text) {
  return desktop::set_clipboard_text(text);
}

// The queued function holds a shared pointer to the sender, so the sender lives until the event is
// handled; it must therefore be owned by a shared_ptr. The controller is tested when the function
// runs, not when it is posted. The result tells whether the event was queued, and the update
// thread ends on false.
bool LoopSender::post(tray::TrayEvent event) {
  return poster_->post([self = shared_from_this(), event = std::move(event)] {
    if (self->controller_) self->controller_->handle(event);
  });
}

std::vector<desktop::MenuEntry> menu_entries(const tray::TrayMenu& menu) {
  std::vector<desktop::MenuEntry> entries;
  for (const tray::MenuItem& item : menu) {
    desktop::MenuEntry entry;
    // The cast needs both enums to give the same kind the same value; a kind added or moved in one
    // alone would show as the wrong sort of entry.
    entry.kind = static_cast<desktop::MenuEntry::Kind>(item.kind);
    entry.label = item.label;
    entry.id = item.id;
    entry.enabled = item.enabled;
    entry.checked = item.checked;
    // Submenus are converted the same way; an item without children gives an empty list, which
    // ends the recursion.
    entry.children = menu_entries(item.children);
    entries.push_back(std::move(entry));
  }
  return entries;
}

TrayWindows::TrayWindows(desktop::EventLoop& loop, fs::path icon_folder, tray::ServiceAddresses addresses,
                         tray::Desktop& desktop)
    : loop_(loop), icon_folder_(std::move(icon_folder)), addresses_(std::move(addresses)), desktop_(desktop) {}

Status<std::string> TrayWindows::create_icon(const tray::TrayMenu& menu, const std::string& tooltip) {
  desktop::IconImage image{tray::kIconSize, tray::kIconSize, tray::tray_icon_rgba()};
  // Clicks go through the loop's queue like every other event, so one made
  // while a dialog is open waits for its answer.
  auto icon = desktop::TrayIcon::create("tavelquorn-tray", image, icon_folder_, [this](const std::string& id) {
    (void)loop_.poster()->post([this, id] {
      if (controller_) controller_->handle(tray::MenuClicked{id});
    });
  });
  if (!icon.ok()) return make_err(icon.error());
  // Has to come before the two calls below, which do nothing while there is no icon.
  icon_ = std::move(icon).value();
  set_menu(menu);
  set_tooltip(tooltip);
  return {};
}

void TrayWindows::set_menu(const tray::TrayMenu& menu) {
  if (icon_) icon_->set_menu(menu_entries(menu));
}

void TrayWindows::set_tooltip(const std::string& tooltip) {
  if (icon_) icon_->set_tooltip(tooltip);
}

void TrayWindows::quit(int code) { loop_.quit(code); }

bool TrayWindows::is_open(tray::WindowKind kind) const { return windows_.contains(kind); }

// The pointer is borrowed from the map and holds only until that kind is closed or replaced; null
// means that the window is not open.
desktop::WebWindow* TrayWindows::window(tray::WindowKind kind) {
  const auto it = windows_.find(kind);
  return it == windows_.end() ? nullptr : it->second.get();
}

void TrayWindows::present(tray::WindowKind kind) {
  if (auto* window = this->window(kind)) window->present();
}

// Copies the page into options, attaches the callbacks and keeps the opened window under its kind.
// A window already held for that kind is replaced.
Status<std::string> TrayWindows::open(tray::WindowKind kind, const tray::PageWindow& page) {
  desktop::WebWindowOptions options;
  options.title = page.title;
  options.width = page.width;
  options.height = page.height;
  options.min_width = page.min_width;
  options.min_height = page.min_height;
  options.html = page.html;
  options.url = page.url;
  options.init_script = page.init_script;
  options.on_message = [this, kind](const std::string& text, const std::string& uri) {
    if (!controller_) return;
    switch (kind) {
      case tray::WindowKind::kSetup: controller_->setup_message(text); break;
      case tray::WindowKind::kAccount: controller_->account_message(text); break;
      case tray::WindowKind::kKeys: controller_->keys_message(text); break;
      case tray::WindowKind::kBuilder: controller_->builder_message(text, uri); break;
    }
  };
  // Only the builder window gets rules for navigation and new windows.
  if (kind == tray::WindowKind::kBuilder) {
    options.on_navigation = [this](const std::string& uri) {
      switch (tray::builder_navigation(addresses_, uri)) {
        case tray::BuilderNavigation::kAllow: return desktop::NavigationVerdict::kAllow;
        case tray::BuilderNavigation::kOpenInBrowser: desktop_.open_external(uri); break;
        case tray::BuilderNavigation::kRefuse: break;
      }
      // Reached for links sent to the browser as well as for refused ones: in both cases the
      // builder's own page stays where it is.
      return desktop::NavigationVerdict::kRefuse;
    };
    options.on_new_window = [this](const std::string& uri) {
      if (tray::builder_new_window_opens_browser(uri)) desktop_.open_external(uri);
    };
  }
  // The window is destroyed after its own signal handler has returned.
  options.on_close_request = [this, kind] {
    (void)loop_.poster()->post([this, kind] { windows_.erase(kind); });
  };
  auto window = desktop::WebWindow::open(std::move(options));
  // On failure nothing enters the map, so is_open stays false for this kind.
  if (!window.ok()) return make_err(named_failure(kind, window.error()));
  windows_[kind] = std::move(window).value();
  return {};
}

std::string TrayWindows::uri(tray::WindowKind kind) const {
  const auto it = windows_.find(kind);
  return it == windows_.end() ? std::string() : it->second->uri();
}

void TrayWindows::evaluate(tray::WindowKind kind, const std::string& script) {
  if (auto* window = this->window(kind)) window->evaluate(script);
}

void TrayWindows::close(tray::WindowKind kind) {
  // Closing may be asked from inside the page's own message; the view is
  // destroyed once that call has returned.
  auto it = windows_.find(kind);
  if (it == windows_.end()) return;
  // Shared ownership lets the posted function be copied. It does nothing itself; letting go of its
  // captured pointer is what destroys the window.
  std::shared_ptr<desktop::WebWindow> closing(std::move(it->second));
  // Erased at once, so is_open answers false and the same kind can be opened again before the old
  // view is gone.
  windows_.erase(it);
  (void)loop_.poster()->post([closing] {});
}

}  // namespace tq::tray_windows
