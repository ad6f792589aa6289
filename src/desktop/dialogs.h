// The desktop's own modal dialogs: messages, questions with labelled
// buttons, and file and folder pickers, each run to its answer on the
// loop's thread with the loop's queued work held meanwhile. And the
// clipboard, whose text stays available after this program's windows
// close.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tq::desktop {

enum class DialogKind { kInformation, kWarning };

void show_message(DialogKind kind, const std::string& title, const std::string& text);
// The label of the button chosen; empty when the dialog was closed.
std::string ask_question(DialogKind kind, const std::string& title, const std::string& text,
                         const std::vector<std::string>& buttons);
std::optional<std::filesystem::path> choose_folder(const std::string& title);
std::optional<std::filesystem::path> choose_file(const std::string& title, const std::string& filter_name,
                                                 const std::vector<std::string>& extensions);

Status<std::string> set_clipboard_text(const std::string& text);

}  // namespace tq::desktop
