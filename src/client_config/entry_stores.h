// The files that may hold this system's entry for the current user, and the
// data folders those entries name: Claude Desktop's configuration, Cursor's,
// the five further clients', the Claude Code plugin's `.mcp.json` and the
// projects `setup project` recorded. The uninstaller looks at the stores
// they name before it takes them out; the re-embed relinks the model that
// every daemon an entry starts runs with only for a store an entry serves.
// Reads those files; writes nothing.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <vector>

#include "client_config/client_id.h"

namespace tq::client_config {

namespace fs = std::filesystem;

// The five further clients, in the order their files are looked through.
inline constexpr std::array<ClientId, 5> kExtraClientOrder = {ClientId::kDevinDesktop, ClientId::kCline,
                                                             ClientId::kGeminiCli, ClientId::kCodex,
                                                             ClientId::kAntigravity};

// Which entries count.
struct EntryFiles {
  // In place of Claude Desktop's own configuration file.
  std::optional<fs::path> claude_desktop_config;
  // Only the entries that run a program inside this folder, Claude
  // Desktop's apart (its file is the one given or its own); none: all.
  std::optional<fs::path> program_folder;
};

// Claude Desktop's configuration files: the one given, else its own.
std::vector<fs::path> claude_desktop_configs(const std::optional<fs::path>& given);

// Whether the entry in `config` runs a program inside `folder`; without a
// folder every file counts.
bool entry_runs_inside(const fs::path& config, const std::optional<fs::path>& folder);

// The TAVELQUORN_DIR of every entry that counts, absolute ones only (a
// relative one names a folder from the client's working folder, which is
// not known here), in the order the files are listed above.
std::vector<fs::path> stores_named_in_entries(const EntryFiles& which);

}  // namespace tq::client_config
