// Taking this system's entry back out of AI clients' configuration files:
// the JSON `mcpServers.tavelquorn` member and Codex's
// `[mcp_servers.tavelquorn]` table. Only an entry that still has exactly
// the shape setup writes is removed; a file that does not read as the
// expected format, or whose servers are of the wrong kind, is never
// written, and every write goes through `write_config_file`, which keeps
// the one-shot backup of a client's file (a project's gets none). A file
// that held nothing but the entry, with no backup of the person's own text
// beside it, is this system's own making and goes whole (with a backup
// that holds only the entry). Also the bundle test that limits a removal
// to the entries of one installation folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/result.h"

namespace tq::client_config {

namespace fs = std::filesystem;

enum class EntryRemoval {
  kNoFile = 0,        // the file does not exist
  kUnreadable = 1,    // not JSON (or TOML) of the expected form; unchanged
  kNoEntry = 2,       // no entry of this system; an empty or blank file too
  kForeignShape = 3,  // a `tavelquorn` entry of another shape; left alone
  kRemoved = 4,       // taken out and the file rewritten
};

using RemovalResult = Result<EntryRemoval, base::FileError>;

// The JSON form. The entry's place in `mcpServers` is taken by the last
// server (an emptied `mcpServers` stays as {}); the rest of the document
// keeps its order, written with two spaces and no final line break.
RemovalResult remove_client_server_entry(const fs::path& config);

// The TOML form: the entry's lines (and the blank line setup put before its
// table) are cut from the text, which is parsed back and must read as the
// old document without the entry before anything is written; comments,
// order and the other tables stay as they were.
RemovalResult remove_codex_entry(const fs::path& config);

// A project's .mcp.json as `tavelquorn_admin setup project` writes it: the
// JSON form, for an entry of the stdio program whose `env` holds only the
// project's partition, the data folder and a client token. No backup is
// kept: the project gets nothing new.
RemovalResult remove_project_entry(const fs::path& config);

// Codex's form for a ".toml" file (any letter case), else the JSON form.
RemovalResult remove_extra_client_entry(const fs::path& config);

// The edit alone, on text already read: the new text, or the outcome when
// nothing is to be written. Exposed for tests.
struct RemovalEdit {
  EntryRemoval outcome = EntryRemoval::kNoEntry;
  std::optional<std::string> new_text;  // only for kRemoved
  // The entry was all the file held: JSON left as an empty `mcpServers`
  // alone, TOML left blank (a comment is the person's).
  bool nothing_else_left = false;
};
RemovalEdit plan_json_removal(std::string_view text);
RemovalEdit plan_codex_removal(std::string_view text);

// Whether `text`, the content of `config` (Codex's form for a ".toml"
// file), holds this system's entry and nothing else.
bool holds_only_own_entry(const fs::path& config, std::string_view text);

// Claude Desktop's candidates, each tried. The combined outcome is the first
// of Removed, ForeignShape, Unreadable, NoEntry, NoFile that any candidate
// gave (NoFile when none gave one); every candidate whose read or write
// failed is named in `failures`, so none is passed over in silence.
struct ClaudeDesktopRemoval {
  EntryRemoval combined = EntryRemoval::kNoFile;
  std::vector<std::pair<fs::path, base::FileError>> failures;
};
ClaudeDesktopRemoval remove_claude_desktop_entries(const std::vector<fs::path>& candidates);

// Whether `command` is a path inside `bundle`: the bundle's path is a
// leading part of it, compared component by component.
bool command_lies_inside(const std::string& command, const fs::path& bundle);

}  // namespace tq::client_config
