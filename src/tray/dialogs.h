// The dialogs and pickers the tray's actions show, as an interface: the
// program shows the desktop's own, which never hold the event loop (the
// menu and the windows follow the daemon while one is open); tests answer
// from a script. Each call returns at once; the answer comes through the
// function given, on the loop's thread, at once or later. Standard buttons
// are given by their labels ("Yes", "No", "OK", "Cancel"); `ask` answers
// with the label chosen, or the empty text when the dialog was closed
// without one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tray/tray_event.h"

namespace tq::tray {

class Dialogs {
 public:
  using Closed = std::function<void()>;
  using Answered = std::function<void(const std::string& label)>;
  using Picked = std::function<void(const std::optional<std::filesystem::path>& path)>;

  virtual ~Dialogs() = default;
  // `closed` (may be empty) runs once the message is dismissed.
  virtual void show(DialogLevel level, const std::string& title, const std::string& text, Closed closed) = 0;
  virtual void ask(DialogLevel level, const std::string& title, const std::string& text,
                   const std::vector<std::string>& buttons, Answered answered) = 0;
  virtual void pick_folder(const std::string& title, Picked picked) = 0;
  virtual void pick_file(const std::string& title, const std::string& filter_name,
                         const std::vector<std::string>& extensions, Picked picked) = 0;

  // Closes the messages still open with this title, as closed: what they
  // told no longer holds (a failed start once a daemon serves).
  virtual void withdraw(const std::string& title) = 0;

  void inform(const std::string& title, const std::string& text) { show(DialogLevel::kInformation, title, text, {}); }
  void warn(const std::string& title, const std::string& text) { show(DialogLevel::kWarning, title, text, {}); }
};

// How an action that asks first tells that it has ended (after its last
// answer, or at once when it asked nothing): whether it changed what the
// menu shows.
using ActionDone = std::function<void(bool changed)>;

}  // namespace tq::tray
