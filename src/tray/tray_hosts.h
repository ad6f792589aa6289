// What the tray's logic asks of its windows: the icon with its menu, and
// the four web-view windows. The program fills these with the window layer
// on the loop's thread; tests fill them with recorders. Every call is made
// on the loop's thread.
#pragma once

#include <string>

#include "base/result.h"
#include "tray/tray_menu.h"

namespace tq::tray {

class MenuHost {
 public:
  virtual ~MenuHost() = default;
  // Creates the icon with its first menu and tooltip; the error text.
  virtual Status<std::string> create_icon(const TrayMenu& menu, const std::string& tooltip) = 0;
  virtual bool has_icon() const = 0;
  virtual void set_menu(const TrayMenu& menu) = 0;
  virtual void set_tooltip(const std::string& tooltip) = 0;
  // Ends the event loop with this exit code.
  virtual void quit(int code) = 0;
};

enum class WindowKind { kSetup, kAccount, kKeys, kBuilder };

struct PageWindow {
  std::string title;
  int width = 560;
  int height = 640;
  int min_width = 0;
  int min_height = 0;
  // The built-in document, or, for the builder, the remote address.
  std::string html;
  std::string url;
  std::string init_script;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual bool is_open(WindowKind kind) const = 0;
  // Restores a minimised window, shows it and brings it to the front.
  virtual void present(WindowKind kind) = 0;
  // Creates the window and its view; the error text (window or view).
  virtual Status<std::string> open(WindowKind kind, const PageWindow& page) = 0;
  // The address the window's view shows now; empty when it is not open.
  virtual std::string uri(WindowKind kind) const = 0;
  // Evaluates a script in the window's view; errors are ignored.
  virtual void evaluate(WindowKind kind, const std::string& script) = 0;
  virtual void close(WindowKind kind) = 0;
};

}  // namespace tq::tray
