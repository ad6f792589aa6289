// The fixed Add Source table: for each source kind the tray offers, its
// slug, menu label, the picker's prompt and the note shown once it is
// added, in menu order. Pure.
#pragma once

#include <string>
#include <vector>

namespace tq::tray {

struct SourceMenuEntry {
  std::string slug;
  std::string label;
  std::string prompt;
  std::string note;
};

const std::vector<SourceMenuEntry>& source_menu_table();
const SourceMenuEntry* source_menu_entry(const std::string& slug);

}  // namespace tq::tray
