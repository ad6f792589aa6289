// The tray's logic joined to the window layer: the icon and its menu, the
// four web windows (the Setup, Account and Keys pages as privileged
// built-in documents, the builder as a remote view kept inside the web
// application), the desktop's dialogs, the browser and folder opener, the
// clipboard, and the event sender that carries events onto the GLib loop.
// Lives on the loop's thread; only the sender is used from other threads.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "desktop/event_loop.h"
#include "desktop/tray_icon.h"
#include "desktop/web_window.h"
#include "tray/tray_controller.h"

namespace tq::tray_windows {

namespace fs = std::filesystem;

// The desktop's boxes; those still open when it goes are taken off the
// screen unanswered, before what their answers would reach is gone.
class DesktopDialogs : public tray::Dialogs {
 public:
  DesktopDialogs() = default;
  ~DesktopDialogs() override;
  DesktopDialogs(const DesktopDialogs&) = delete;
  DesktopDialogs& operator=(const DesktopDialogs&) = delete;

  void show(tray::DialogLevel level, const std::string& title, const std::string& text, Closed closed) override;
  void ask(tray::DialogLevel level, const std::string& title, const std::string& text,
           const std::vector<std::string>& buttons, Answered answered) override;
  void pick_folder(const std::string& title, Picked picked) override;
  void pick_file(const std::string& title, const std::string& filter_name, const std::vector<std::string>& extensions,
                 Picked picked) override;
  void withdraw(const std::string& title) override;
};

class DesktopActions : public tray::Desktop {
 public:
  void open_external(const std::string& url) override;
  void open_folder(const fs::path& folder) override;
  Status<std::string> copy_to_clipboard(const std::string& text) override;
};

// The sender: each event is handed to the controller on the loop. Made with
// std::make_shared only: an event waiting on the loop holds its sender, as
// a worker may drop the last hold on it right after posting.
class LoopSender : public tray::EventSender, public std::enable_shared_from_this<LoopSender> {
 public:
  explicit LoopSender(std::shared_ptr<desktop::LoopPoster> poster) : poster_(std::move(poster)) {}
  bool post(tray::TrayEvent event) override;
  void attach(tray::TrayController* controller) { controller_ = controller; }

 private:
  std::shared_ptr<desktop::LoopPoster> poster_;
  tray::TrayController* controller_ = nullptr;  // loop thread only
};

class TrayWindows : public tray::MenuHost, public tray::WindowHost {
 public:
  TrayWindows(desktop::EventLoop& loop, fs::path icon_folder, tray::ServiceAddresses addresses,
              tray::Desktop& desktop);
  void attach(tray::TrayController* controller) { controller_ = controller; }

  Status<std::string> create_icon(const tray::TrayMenu& menu, const std::string& tooltip) override;
  bool has_icon() const override { return icon_ != nullptr; }
  void set_menu(const tray::TrayMenu& menu) override;
  void set_tooltip(const std::string& tooltip) override;
  void quit(int code) override;

  bool is_open(tray::WindowKind kind) const override;
  void present(tray::WindowKind kind) override;
  Status<std::string> open(tray::WindowKind kind, const tray::PageWindow& page) override;
  std::string uri(tray::WindowKind kind) const override;
  void evaluate(tray::WindowKind kind, const std::string& script) override;
  void close(tray::WindowKind kind) override;

  desktop::TrayIcon* icon() { return icon_.get(); }
  desktop::WebWindow* window(tray::WindowKind kind);

 private:
  desktop::EventLoop& loop_;
  fs::path icon_folder_;
  tray::ServiceAddresses addresses_;
  tray::Desktop& desktop_;
  tray::TrayController* controller_ = nullptr;
  std::unique_ptr<desktop::TrayIcon> icon_;
  std::map<tray::WindowKind, std::unique_ptr<desktop::WebWindow>> windows_;
};

std::vector<desktop::MenuEntry> menu_entries(const tray::TrayMenu& menu);

}  // namespace tq::tray_windows
