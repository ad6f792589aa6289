/*
 * Turns the environment and the running program's location into the paths that the client setup
 * code works from. client_paths_for_this_install finds tavelquorn_stdio beside the running
 * program, reads the variables into a ClientEnv and passes both to discover, which joins paths and
 * needs a home folder. Separate checks judge whether Claude Desktop is present and whether a
 * command text names this system's program.
 */
#include "client_config/client_paths.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "base/text.h"
#include "platform/identity.h"

namespace tq::client_config {
namespace {

std::optional<fs::path> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

fs::path config_home(const ClientEnv& env, const fs::path& home) {
  return env.xdg_config ? *env.xdg_config : home / ".config";
}

// A file that Claude Desktop's own configuration folder may hold without the
// application ever having run: hidden files, a Windows folder note, and the
// configuration (or a copy of it) that this system may have written itself.
bool is_config_only_entry(const std::string& name) {
  // False makes the entry count as a sign of the application, so a name that is not valid UTF-8
  // does too.
  if (name.empty() || !base::is_valid_utf8(name)) return false;
  if (name.front() == '.') return true;
  if (base::equals_ignore_ascii_case(name, "desktop.ini")) return true;
  // A prefix test: rfind from position 0 can match only at the start, so
  // claude_desktop_config.json.bak is covered as well.
  return name.rfind("claude_desktop_config", 0) == 0;
}

}  // namespace

ClientEnv ClientEnv::from_process() {
  ClientEnv env;
  env.home = non_empty_env("HOME");
  // The XDG rules have a relative path ignored; config_home then falls back to ~/.config.
  if (auto xdg = non_empty_env("XDG_CONFIG_HOME"); xdg && xdg->is_absolute()) env.xdg_config = xdg;
  env.claude_config_dir = non_empty_env("CLAUDE_CONFIG_DIR");
  env.cline_settings = non_empty_env("CLINE_MCP_SETTINGS_PATH");
  env.codex_home = non_empty_env("CODEX_HOME");
  return env;
}

std::vector<fs::path> claude_desktop_config_candidates(const ClientEnv& env) {
  if (!env.home) return {};
  return {config_home(env, *env.home) / "Claude" / "claude_desktop_config.json"};
}

std::optional<ClientPaths> ClientPaths::discover(const fs::path& stdio_program, const ClientEnv& env) {
  if (!env.home) return std::nullopt;
  const fs::path& home = *env.home;
  ClientPaths paths;
  paths.home = home;
  paths.claude_dir = env.claude_config_dir ? *env.claude_config_dir : home / ".claude";
  paths.claude_desktop_configs = claude_desktop_config_candidates(env);
  paths.cursor_dir = home / ".cursor";
  paths.stdio_program = stdio_program;
  paths.cursor_app_dir = home / ".config" / "Cursor";
  paths.extra_client_env = ExtraClientEnv{config_home(env, home), env.xdg_config, env.cline_settings, env.codex_home};
  return paths;
}

bool claude_desktop_present(const std::vector<fs::path>& config_candidates,
                            const std::vector<fs::path>& install_dirs) {
  std::error_code ec;
  for (const fs::path& dir : install_dirs) {
    if (fs::exists(dir, ec)) return true;
  }
  for (const fs::path& config : config_candidates) {
    fs::directory_iterator it(config.parent_path(), ec);
    // A folder that is missing or cannot be listed proves nothing, so the next candidate is tried.
    if (ec) continue;
    for (const fs::directory_entry& entry : it) {
      if (!is_config_only_entry(entry.path().filename().string())) return true;
    }
  }
  return false;
}

std::optional<ClientPaths> client_paths_for_this_install() {
  auto program = platform::current_program_path();
  if (!program.ok()) return std::nullopt;
  std::error_code ec;
  // Resolving links matters when the program is started through a link in another folder: the
  // sibling is then looked for beside the real file. If resolving fails, the path is used as it
  // came.
  fs::path resolved = fs::canonical(program.value(), ec);
  if (ec) resolved = program.value();
  return ClientPaths::discover(platform::sibling_program_path(resolved, "tavelquorn_stdio"), ClientEnv::from_process());
}

bool is_tavelquorn_stdio_command(std::string_view command) {
  if (command.find("TavelQuorn.app/Contents/MacOS/tavelquorn_stdio") != std::string_view::npos) return true;
  // Compares the last two parts of the path. /opt/TavelQuorn/tavelquorn_stdio gives the folder
  // TavelQuorn and matches; /usr/bin/tavelquorn_stdio gives bin and does not.
  const size_t last_sep = command.find_last_of("/\\");
  if (last_sep == std::string_view::npos) return false;
  const std::string_view program = command.substr(last_sep + 1);
  const std::string_view rest = command.substr(0, last_sep);
  const size_t folder_sep = rest.find_last_of("/\\");
  // With a single separator, as in tavelquorn/tavelquorn_stdio, all that stands before it is the
  // folder.
  const std::string_view folder = folder_sep == std::string_view::npos ? rest : rest.substr(folder_sep + 1);
  const bool program_matches =
      program == "tavelquorn_stdio" || base::equals_ignore_ascii_case(program, "tavelquorn_stdio.exe");
  return program_matches && base::equals_ignore_ascii_case(folder, "tavelquorn");
}

bool is_unstable_install_path(const fs::path&) { return false; }

}  // namespace tq::client_config
