// Claude Code's setup: a plugin folder this system owns, the Claude Code
// folder + "skills/tavelquorn", which Claude Code loads as
// "tavelquorn@skills-dir". It brings the MCP server (its `.mcp.json` runs
// `tavelquorn_stdio`, with the data folder it serves when a client would
// not find it by itself, and a client token when one was given), a memory
// skill, and a prompt hook that runs `tavelquorn_stdio --claude-code-hook`
// (which serves the same folder, as `.mcp.json` names it).
// The folder is ours once it holds ".tavelquorn-managed"; a folder with
// other content and no marker is never touched. Files are replaced whole,
// only when their content differs; removal deletes only the files
// setup writes, so a user's own file inside the folder survives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/atomic_file.h"
#include "base/result.h"
#include "client_config/client_paths.h"
#include "client_config/client_setup_state.h"

namespace tq::client_config {

namespace fs = std::filesystem;

inline constexpr char kManagedMarkerName[] = ".tavelquorn-managed";

// (path relative to the plugin folder, content), in writing order.
using PluginFile = std::pair<std::string, std::string>;

// The quoted program path (a backslash before each double quote, dollar
// sign, backslash and backquote) and " --claude-code-hook".
std::string claude_code_hook_command(const fs::path& stdio_program);

// The five plugin files: marker, manifest, skill, hooks and `.mcp.json`
// (with "env" only when a store folder, TAVELQUORN_DIR, or a token is
// given, in that order).
std::vector<PluginFile> claude_code_plugin_files(const fs::path& stdio_program,
                                                 const std::optional<std::string>& client_token,
                                                 const std::optional<std::string>& store_variable = std::nullopt);

// The token in the plugin's `.mcp.json`
// (/mcpServers/tavelquorn/env/TAVELQUORN_CLIENT_TOKEN), when it is a text;
// and its TAVELQUORN_DIR, likewise.
std::optional<std::string> plugin_client_token(const ClientPaths& paths);
std::optional<std::string> plugin_store_variable(const ClientPaths& paths);

struct PluginOutcome {
  enum class Kind { kCreated, kUpdated, kUnchanged, kRefused };
  Kind kind = Kind::kCreated;
  fs::path folder;      // all but kRefused
  std::string message;  // kRefused
};

// Writes the plugin; a token given here replaces the one in the folder, and
// without one the folder's token is kept, unless the plugin is pointed at
// the data folder of `paths.entry_store` (whose daemon did not mint it).
Result<PluginOutcome, base::FileError> write_claude_code_plugin(const ClientPaths& paths,
                                                                const std::optional<std::string>& client_token);
// The Setup page's form: no new token.
Result<PluginOutcome, base::FileError> setup_claude_code(const ClientPaths& paths);

// SetUp when every plugin file equals what a setup would write now,
// NeedsUpdate when the folder is ours but differs; else Detected when Claude
// Code's folder or ~/.claude.json exists, else NotDetected.
ClientSetupState claude_code_state(const ClientPaths& paths);

// Deletes the plugin's files, the marker last, each emptied folder between
// a file and the plugin folder, and finally the plugin folder when it is
// empty. False, touching nothing, when the marker is not a regular file. A
// file already missing is passed over; any other failure ends it at once
// (the marker then stays, so the folder is still known as ours).
Result<bool, base::FileError> remove_claude_code_plugin(const ClientPaths& paths);

// Writes `content` unless the file already holds exactly it; creates the
// folders. The file is replaced whole through a temporary file beside it,
// so a failed write leaves what stood there; no backup. True when it wrote.
Result<bool, base::FileError> write_file_if_changed(const fs::path& path, std::string_view content);

}  // namespace tq::client_config
