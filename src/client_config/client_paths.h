// Where the AI clients keep their configuration for the current user,
// where this installation's `tavelquorn_stdio` is, which every entry names,
// and the data folder the entries written from them serve: `ClientPaths`, built once per use from the environment (`ClientEnv`) and
// handed by reference to the setup, repair and removal code. Everything
// here is a plain join, except Claude Desktop's presence test, which lists
// the folders of its configuration candidates. Writes nothing.
//
// The Linux layout: Claude Desktop ${XDG_CONFIG_HOME:-~/.config}/Claude;
// Claude Code ~/.claude (or CLAUDE_CONFIG_DIR) and ~/.claude.json; Cursor
// ~/.cursor with its application folder ~/.config/Cursor.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "client_config/entry_store.h"

namespace tq::client_config {

namespace fs = std::filesystem;

// The environment the locations are built from. `from_process` reads it;
// tests build one directly.
struct ClientEnv {
  std::optional<fs::path> home;               // HOME, when set and not empty
  std::optional<fs::path> xdg_config;         // XDG_CONFIG_HOME, when an absolute path
  std::optional<fs::path> claude_config_dir;  // CLAUDE_CONFIG_DIR, when not empty
  std::optional<fs::path> cline_settings;     // CLINE_MCP_SETTINGS_PATH, when not empty
  std::optional<fs::path> codex_home;         // CODEX_HOME, when not empty

  static ClientEnv from_process();
};

// What the five extra clients (Devin Desktop, Cline, Gemini CLI, Codex CLI,
// Antigravity) read beyond the home folder.
struct ExtraClientEnv {
  // Stands for APPDATA: the XDG configuration folder, else ~/.config.
  fs::path app_data;
  std::optional<fs::path> xdg_config;
  std::optional<fs::path> cline_settings;
  std::optional<fs::path> codex_home;
};

struct ClientPaths {
  fs::path home;
  fs::path claude_dir;
  std::vector<fs::path> claude_desktop_configs;
  // Folders whose presence shows that Claude Desktop is installed; Linux
  // packages leave none that can be told apart, so presence comes from its
  // configuration folder alone.
  std::vector<fs::path> claude_desktop_install_dirs;
  fs::path cursor_dir;
  fs::path stdio_program;
  std::optional<fs::path> cursor_app_dir;
  ExtraClientEnv extra_client_env;
  // The data folder that the entries written from these paths serve, and
  // the token step's tokens come from; none: entries are written without
  // TAVELQUORN_DIR, and one they hold is kept as it is.
  std::optional<EntryStore> entry_store;

  fs::path cursor_mcp_json() const { return cursor_dir / "mcp.json"; }
  // The Claude Code plugin folder.
  fs::path skill_dir() const { return claude_dir / "skills" / "tavelquorn"; }
  // The file whose presence shows that Claude Code has run here.
  fs::path claude_json() const { return home / ".claude.json"; }

  // None when no home folder is known.
  static std::optional<ClientPaths> discover(const fs::path& stdio_program, const ClientEnv& env);
};

// The XDG configuration folder (or ~/.config) + "Claude" +
// "claude_desktop_config.json": Claude Desktop's one configuration file.
std::vector<fs::path> claude_desktop_config_candidates(const ClientEnv& env);

// Whether Claude Desktop counts as installed: an installation folder exists,
// or a candidate's folder holds an entry other than hidden files,
// "desktop.ini" and files named "claude_desktop_config*" (which this system
// may have created itself).
bool claude_desktop_present(const std::vector<fs::path>& config_candidates,
                            const std::vector<fs::path>& install_dirs);

// `ClientPaths::discover` for the `tavelquorn_stdio` beside the running
// program (resolved through links when it can be). None when the running
// program's path or the home folder is unknown; callers then show
// "TavelQuorn couldn't resolve this computer's home directory."
std::optional<ClientPaths> client_paths_for_this_install();

// Whether an entry's command names one of this system's `tavelquorn_stdio`
// installations: the program directly in a folder named "tavelquorn" (any
// letter case), with "/" or "\" as separators, or inside a
// "TavelQuorn.app" bundle. A bare program name is not one.
bool is_tavelquorn_stdio_command(std::string_view command);

// Whether entries must not be pointed at `program` because it runs from a
// place that will not last. The randomised, read-only copies that exist
// elsewhere have no Linux counterpart, so this is false on Linux; the
// writers still ask, so the outcome stays part of their contract.
bool is_unstable_install_path(const fs::path& program);

}  // namespace tq::client_config
