// The notification-area icon with its menu (an Ayatana application
// indicator, which desktops without a status-notifier host show through
// their tray), built from plain menu entries and rebuilt whole on every
// change. A click on an entry with an id hands that id to the callback on
// the loop's thread. Writes the icon's image into a private folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace tq::desktop {

struct MenuEntry {
  enum class Kind { kAction, kCheck, kSeparator, kSubmenu };
  Kind kind = Kind::kAction;
  std::string label;
  std::string id;
  bool enabled = true;
  bool checked = false;
  std::vector<MenuEntry> children;
};

// An RGBA image, rows top to bottom.
struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

class TrayIcon {
 public:
  using Clicked = std::function<void(const std::string& id)>;
  // `image_folder`: a private folder the image is written into.
  static Result<std::unique_ptr<TrayIcon>, std::string> create(const std::string& id, const IconImage& image,
                                                               const std::filesystem::path& image_folder,
                                                               Clicked clicked);
  ~TrayIcon();

  void set_menu(const std::vector<MenuEntry>& entries);
  void set_tooltip(const std::string& tooltip);
  // Activates the entry with this id as a click would (tests and hosts that
  // drive the menu without a pointer).
  bool activate(const std::string& id);

 private:
  TrayIcon() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tq::desktop
