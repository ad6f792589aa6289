// The desktop's own dialogs: messages, questions with labelled buttons,
// and file and folder pickers. None holds the loop: each call returns once
// the box is on the screen, the loop goes on serving everything else while
// it is open, and the answer comes later on the loop's thread through the
// function given. A box closed without an answer (Escape, the window's
// close button) answers as closed; one removed by `close_open_dialogs`
// never answers. And the clipboard, whose text stays available after this
// program's windows close. Loop thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tq::desktop {

enum class DialogKind { kInformation, kWarning };

void show_message(DialogKind kind, const std::string& title, const std::string& text,
                  std::function<void()> closed);
// `answered` gets the label of the button chosen; empty when the dialog was
// closed.
void ask_question(DialogKind kind, const std::string& title, const std::string& text,
                  const std::vector<std::string>& buttons, std::function<void(const std::string&)> answered);
using PathChosen = std::function<void(const std::optional<std::filesystem::path>&)>;
void choose_folder(const std::string& title, PathChosen chosen);
void choose_file(const std::string& title, const std::string& filter_name, const std::vector<std::string>& extensions,
                 PathChosen chosen);
// Closes every box still open with exactly this title, as a person's
// Escape does (it answers as closed): what it told no longer holds.
void close_boxes_titled(const std::string& title);
// Takes every box and picker still open off the screen, unanswered: the
// program (or a test) that asked them is ending.
void close_open_dialogs();

Status<std::string> set_clipboard_text(const std::string& text);

}  // namespace tq::desktop
