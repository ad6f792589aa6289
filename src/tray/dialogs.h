// The dialogs and pickers the tray's actions show, as an interface: the
// program shows the desktop's own, modal on the loop's thread; tests answer
// from a script. Standard buttons are given by their labels ("Yes", "No",
// "OK", "Cancel"); `ask` answers with the label chosen, or the empty text
// when the dialog was closed without one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tray/tray_event.h"

namespace tq::tray {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void show(DialogLevel level, const std::string& title, const std::string& text) = 0;
  virtual std::string ask(DialogLevel level, const std::string& title, const std::string& text,
                          const std::vector<std::string>& buttons) = 0;
  virtual std::optional<std::filesystem::path> pick_folder(const std::string& title) = 0;
  virtual std::optional<std::filesystem::path> pick_file(const std::string& title, const std::string& filter_name,
                                                         const std::vector<std::string>& extensions) = 0;

  void inform(const std::string& title, const std::string& text) { show(DialogLevel::kInformation, title, text); }
  void warn(const std::string& title, const std::string& text) { show(DialogLevel::kWarning, title, text); }
};

}  // namespace tq::tray
