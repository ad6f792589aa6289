// The five further AI clients: Devin Desktop (formerly Windsurf), Cline,
// Gemini CLI, Codex CLI and Antigravity. Where each keeps its MCP
// configuration, whether it is present and set up, and the setup itself:
// the four JSON clients through the entry writer of `mcp_entry`, Codex CLI
// through `codex_config`. Locations on Linux:
//   Devin Desktop  ~/.codeium/windsurf/mcp_config.json, then
//                  ${XDG_CONFIG_HOME:-~/.config}/devin/mcp_config.json
//   Cline          CLINE_MCP_SETTINGS_PATH or
//                  ~/.cline/data/settings/cline_mcp_settings.json, then the
//                  extension's globalStorage folder of each editor under
//                  ${XDG_CONFIG_HOME:-~/.config}/<editor>/User
//   Gemini CLI     ~/.gemini/settings.json
//   Codex CLI      ${CODEX_HOME:-~/.codex}/config.toml
//   Antigravity    ~/.gemini/config/mcp_config.json
// Each entry may carry the data folder it serves in its `env`, as every
// one of these clients passes an entry's `env` to the server it starts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/result.h"
#include "client_config/client_id.h"
#include "client_config/client_paths.h"
#include "client_config/client_setup_state.h"
#include "client_config/mcp_entry.h"

namespace tq::client_config {

namespace fs = std::filesystem;

// The identifier under which the Cline extension is published.
inline constexpr char kClineExtensionId[] = "saoudrizwan.claude-dev";

struct ExtraClientContext {
  fs::path home;
  fs::path program;  // the installed tavelquorn_stdio
  ExtraClientEnv env;
  // The data folder the entries written serve (`ClientPaths::entry_store`).
  std::optional<EntryStore> entry_store;
};

ExtraClientContext extra_client_context(const ClientPaths& paths);

// One candidate configuration file; present when the file or any marker
// exists.
struct ExtraClientTarget {
  fs::path config;
  std::vector<fs::path> markers;
};

// The candidates of a JSON client, in order (not for Codex).
std::vector<ExtraClientTarget> extra_client_targets(ClientId kind, const ExtraClientContext& context);

// Every candidate configuration file of the client, in order, Codex's
// config.toml included (what the uninstaller looks through).
std::vector<fs::path> extra_client_config_files(ClientId kind, const ExtraClientContext& context);

// The `command` text of this system's entry in a client's file: read as
// TOML (`mcp_servers.tavelquorn`) when the extension is ".toml" in any
// letter case, else as JSON (`mcpServers.tavelquorn`); none when the file
// cannot be read or parsed or holds no such text.
std::optional<std::string> entry_command_in_file(const fs::path& config);
// Likewise the text of the entry's `env` TAVELQUORN_DIR.
std::optional<std::string> entry_store_in_file(const fs::path& config);
// The store that this system's entry in `config` serves when it is not
// `target.store`: the entry's TAVELQUORN_DIR as written, or without one
// what a client reaches by itself (`target.client_default`); none when the
// file holds no entry of this system or the entry serves `target.store`.
std::optional<fs::path> other_store_served_in(const fs::path& config, const EntryStore& target);

// SetUp when a target's file has a "tavelquorn" server, else Detected when
// any target is present, else NotDetected. Codex included.
ClientSetupState extra_client_state(ClientId kind, const ExtraClientContext& context);

using ClientSetupList = std::vector<std::pair<fs::path, UpsertOutcome>>;

// Writes or repairs the entry in every present target, in order, stopping at
// the first error (earlier writes stay); an own entry that serves another
// store than `context.entry_store` is pointed at it. Codex included: its
// one file when its folder exists. An empty list means the client was not
// found.
Result<ClientSetupList, base::FileError> setup_extra_client(ClientId kind, const ExtraClientContext& context);

// Whether `kind` is one of the five.
bool is_extra_client(ClientId kind);

}  // namespace tq::client_config
