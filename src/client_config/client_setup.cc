/*
 * Routes setup, state and file-list requests to the code for each client and words the outcomes
 * for the user. install_client, client_setup_state and client_entry_files each switch on ClientId,
 * and their default goes to the extra clients, so a new id without a case of its own ends up
 * there. Claude Code gets a plugin folder, while Claude Desktop and Cursor get an entry in a
 * config file. client_state_for_store combines the state with the file list to tell when a client
 * that is set up serves another data folder.
 */
#include "client_config/client_setup.h"

#include <system_error>

#include "client_config/claude_code_plugin.h"
#include "client_config/extra_clients.h"

namespace tq::client_config {
namespace {

constexpr std::string_view kClaudeCodeInstructions =
    "Start a new Claude Code session, or run /reload-plugins in an open one, to load it as tavelquorn@skills-dir: the "
    "TavelQuorn MCP server, a memory skill, and an automatic recall on every prompt.\n\nIf /plugin doesn't list "
    "tavelquorn@skills-dir, your Claude Code predates skills-directory plugins - update Claude Code and click Set up "
    "Claude Code again.";

// How strongly an outcome speaks for the combined Claude Desktop result.
int combine_rank(UpsertOutcome outcome) {
  switch (outcome) {
    case UpsertOutcome::kRegistered: return 3;
    case UpsertOutcome::kRepaired: return 2;
    case UpsertOutcome::kAlreadyConfigured: return 1;
    // Any other outcome ranks lowest, so one file that was registered, repaired or already
    // configured outweighs it.
    default: return 0;
  }
}

std::string_view extra_client_hint(ClientId id) {
  switch (id) {
    case ClientId::kDevinDesktop:
      return "Restart Devin Desktop, then check that TavelQuorn appears in its MCP servers. Its config location has "
             "not been confirmed on every version yet.";
    case ClientId::kCline:
      return "Reload the window, then check that TavelQuorn appears in Cline's MCP servers. Its config location has "
             "not been confirmed on every version yet.";
    case ClientId::kGeminiCli: return "Start a new Gemini CLI session to pick up the TavelQuorn tools.";
    case ClientId::kCodex: return "Start a new Codex session to pick up the TavelQuorn tools.";
    case ClientId::kAntigravity:
      return "Quit and reopen Antigravity, then check that TavelQuorn appears under its MCP servers.";
    // The caller appends this text without a check, so an id with no hint adds nothing.
    default: return "";
  }
}

std::string install_claude_code(const ClientPaths& paths) {
  auto written = setup_claude_code(paths);
  if (!written.ok()) return "Couldn't set up Claude Code. Writing the plugin failed: " + written.error().message();
  const PluginOutcome& outcome = written.value();
  // A refused outcome carries no folder; its case below uses the message instead.
  const std::string folder = display_path(outcome.folder);
  switch (outcome.kind) {
    case PluginOutcome::Kind::kCreated:
    case PluginOutcome::Kind::kUpdated:
      return "Claude Code plugin installed. Installed at " + folder + ".\n\n" + std::string(kClaudeCodeInstructions);
    case PluginOutcome::Kind::kUnchanged:
      return "Claude Code is already set up. The TavelQuorn plugin at " + folder + " is already up to date.\n\n" +
             std::string(kClaudeCodeInstructions);
    case PluginOutcome::Kind::kRefused:
      return "Couldn't set up Claude Code. " + outcome.message;
  }
  // Reached only when kind holds a value outside the enum; it gives the function a result on that
  // path too.
  return outcome.message;
}

std::string install_extra_client(ClientId id, const ClientPaths& paths) {
  const std::string name(client_display_name(id));
  auto written = setup_extra_client(id, extra_client_context(paths));
  if (!written.ok()) return "Couldn't update " + name + "'s config: " + written.error().message();
  // An empty list, as opposed to an error, means that no config file was handled for this client.
  if (written.value().empty()) return name + " was not found on this computer, so nothing was changed.";
  std::string text;
  for (const auto& [path, outcome] : written.value()) {
    // One sentence for each config file; the space at the end parts it from the next one or from
    // the hint.
    text += describe_upsert_outcome(outcome, path).text + " ";
  }
  return text + std::string(extra_client_hint(id));
}

}  // namespace

UpsertResult upsert_claude_desktop_configs(const ClientPaths& paths) {
  const std::vector<fs::path>& candidates = paths.claude_desktop_configs;
  if (candidates.empty()) return UpsertOutcome::kUnreadableExistingConfig;
  // A single candidate's result is returned as it is, error included. With several, an error is
  // passed over, and if no candidate gives an outcome the answer is kUnreadableExistingConfig.
  // Paths made by ClientPaths::discover hold one candidate and so end here.
  if (candidates.size() == 1) {
    return upsert_client_server_entry(candidates.front(), paths.stdio_program, paths.entry_store);
  }
  std::optional<UpsertOutcome> combined;
  for (const fs::path& candidate : candidates) {
    UpsertResult result = upsert_client_server_entry(candidate, paths.stdio_program, paths.entry_store);
    if (!result.ok()) continue;
    // Strictly greater, so the first of two equal outcomes stays. kAlreadyConfigured (1) followed
    // by kRegistered (3) gives kRegistered, in either order.
    if (!combined || combine_rank(result.value()) > combine_rank(*combined)) combined = result.value();
  }
  return combined.value_or(UpsertOutcome::kUnreadableExistingConfig);
}

UpsertResult upsert_cursor_entry(const ClientPaths& paths) {
  return upsert_client_server_entry(paths.cursor_mcp_json(), paths.stdio_program, paths.entry_store);
}

std::string repair_claude_desktop(const ClientPaths& paths) {
  // Checked before the write, so that a repair does not create a config file for an application
  // that is not there.
  if (claude_desktop_state(paths) == ClientSetupState::kNotDetected) {
    return "Claude Desktop was not found on this computer, so there is nothing to repair.";
  }
  // Used for the wording only; the home folder keeps the text from naming an empty path when there
  // are no candidates.
  const fs::path shown = paths.claude_desktop_configs.empty() ? paths.home : paths.claude_desktop_configs.front();
  UpsertResult result = upsert_claude_desktop_configs(paths);
  if (!result.ok()) return "Couldn't update Claude Desktop's config: " + result.error().message();
  return describe_upsert_outcome(result, shown).text + " Restart Claude Desktop to pick up the change.";
}

std::string install_client(ClientId id, const ClientPaths& paths) {
  switch (id) {
    case ClientId::kClaudeCode: return install_claude_code(paths);
    // Claude Desktop's entry is written through repair_claude_desktop, and ChatGPT has no local
    // entry file, so neither changes anything here.
    case ClientId::kClaudeDesktop:
    case ClientId::kChatGpt: return "Nothing to install here for this client.";
    case ClientId::kCursor:
      return describe_upsert_outcome(upsert_cursor_entry(paths), paths.cursor_mcp_json()).text +
             " Restart Cursor (or refresh its MCP servers in Cursor Settings > MCP) to pick up the TavelQuorn tools.";
    default: return install_extra_client(id, paths);
  }
}

ClientSetupState claude_desktop_state(const ClientPaths& paths) {
  // A file that holds our entry is set up whatever else the folder holds:
  // the token setup writes into it, and status must say what setup sees
  // (on Linux the entry is often written by hand, with no installation
  // folder to find).
  for (const fs::path& config : paths.claude_desktop_configs) {
    if (config_has_tavelquorn_entry(config)) return ClientSetupState::kSetUp;
  }
  // Reached only when no candidate holds the entry. A folder with nothing in it but a
  // claude_desktop_config.json then gives kNotDetected, since that file alone does not show that
  // the application has run.
  if (!claude_desktop_present(paths.claude_desktop_configs, paths.claude_desktop_install_dirs)) {
    return ClientSetupState::kNotDetected;
  }
  return ClientSetupState::kDetected;
}

ClientSetupState cursor_state(const ClientPaths& paths) {
  // The entry is looked for first, so Cursor counts as set up even when its application folder is
  // missing. After that, either folder is enough for kDetected, and a folder that cannot be
  // examined counts as absent.
  if (config_has_tavelquorn_entry(paths.cursor_mcp_json())) return ClientSetupState::kSetUp;
  std::error_code ec;
  if (fs::is_directory(paths.cursor_dir, ec)) return ClientSetupState::kDetected;
  if (paths.cursor_app_dir && fs::is_directory(*paths.cursor_app_dir, ec)) return ClientSetupState::kDetected;
  return ClientSetupState::kNotDetected;
}

ClientSetupState client_setup_state(ClientId id, const ClientPaths& paths) {
  switch (id) {
    case ClientId::kClaudeCode: return claude_code_state(paths);
    case ClientId::kClaudeDesktop: return claude_desktop_state(paths);
    case ClientId::kCursor: return cursor_state(paths);
    case ClientId::kChatGpt: return ClientSetupState::kNotLocal;
    default: return extra_client_state(id, extra_client_context(paths));
  }
}

// Lists the files where an entry belongs, whether or not they exist yet. For Claude Code that is
// .mcp.json alone and not the whole plugin, because the store variable is kept there.
std::vector<fs::path> client_entry_files(ClientId id, const ClientPaths& paths) {
  switch (id) {
    case ClientId::kClaudeDesktop: return paths.claude_desktop_configs;
    case ClientId::kClaudeCode: return {paths.skill_dir() / ".mcp.json"};
    case ClientId::kCursor: return {paths.cursor_mcp_json()};
    case ClientId::kChatGpt: return {};
    default: return extra_client_config_files(id, extra_client_context(paths));
  }
}

std::string client_state_for_store(ClientId id, const ClientPaths& paths, const EntryStore& target) {
  const ClientSetupState state = client_setup_state(id, paths);
  std::string text(client_setup_state_text(state));
  // Only these two states mean that an entry was written, so in the others there is no data folder
  // to compare.
  if (state != ClientSetupState::kSetUp && state != ClientSetupState::kNeedsUpdate) return text;
  for (const fs::path& config : client_entry_files(id, paths)) {
    // The first file that serves another store decides the text, for example "set up for the data
    // folder /data/b, not this one". When no file does, the plain state text is returned.
    if (const std::optional<fs::path> other = other_store_served_in(config, target)) {
      return text + " for the data folder " + display_path(*other) + ", not this one";
    }
  }
  return text;
}

std::string_view client_setup_state_text(ClientSetupState state) {
  // There is no default case, so a compiler that checks enum switches can warn about a state added
  // without a text. The empty text at the end is for values outside the enum.
  switch (state) {
    case ClientSetupState::kNotDetected: return "not detected";
    case ClientSetupState::kDetected: return "detected, not set up";
    case ClientSetupState::kSetUp: return "set up";
    case ClientSetupState::kNeedsUpdate: return "set up, needs update";
    case ClientSetupState::kNotLocal: return "not available for local setup";
  }
  return "";
}

}  // namespace tq::client_config
