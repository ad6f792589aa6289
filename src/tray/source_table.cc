/*
 * Holds the fixed list of sources the tray can add and finds a row by its slug. The list is built
 * once and then shared, so the references and pointers handed out stay valid while the program
 * runs.
 */
#include "tray/source_table.h"

namespace tq::tray {

const std::vector<SourceMenuEntry>& source_menu_table() {
  // Built on the first call; C++ runs this initialization once even when several threads arrive
  // together. The rows' order is the order callers see.
  static const std::vector<SourceMenuEntry> table = {
      {"claude-code", "Claude Code memory…",
       "Choose the Claude Code memory folder (usually inside ~/.claude/projects).",
       "Claude Code's own notes become searchable from your other assistants."},
      {"chatgpt-export", "ChatGPT export…",
       "Choose your ChatGPT export (the zip file, or the folder it was unzipped to).",
       "Your chats go in their own partition and are not offered to ChatGPT or Grok."},
      {"grok-export", "Grok export…", "Choose your Grok export (the zip file, or the folder it was unzipped to).",
       "Your chats go in their own partition and are not offered to ChatGPT or Grok."},
      {"claude-export", "Claude export…",
       "Choose your Claude export (conversations-000.zip, or the folder it was unzipped to).",
       "Your chats go in their own partition and are not offered to ChatGPT or Grok."},
      {"mail", "Mail (mbox files)…", "Choose a folder of mbox files.",
       "Mail goes in its own partition and is not offered to ChatGPT or Grok."},
      {"calendar", "Calendar (.ics files)…", "Choose a folder of .ics calendar files.",
       "Events go in their own partition and are not offered to ChatGPT or Grok."},
      {"contacts", "Contacts (.vcf files)…", "Choose a folder of .vcf contact files.",
       "Contacts go in their own partition and are not offered to ChatGPT or Grok."},
      {"bookmarks", "Browser bookmarks…", "Choose the folder that holds your browser's bookmarks file.",
       "Bookmarks go in their own partition."},
      {"git-history", "Git history…", "Choose a Git repository folder.", "Commit messages go in their own partition."},
  };
  return table;
}

// The match is exact and case-sensitive: "mail" finds its row, "Mail" gives null. Callers have to
// test for null, since the slug may come from a menu id.
const SourceMenuEntry* source_menu_entry(const std::string& slug) {
  for (const SourceMenuEntry& row : source_menu_table()) {
    // Points into the shared table, so the caller must not free it.
    if (row.slug == slug) return &row;
  }
  return nullptr;
}

}  // namespace tq::tray
