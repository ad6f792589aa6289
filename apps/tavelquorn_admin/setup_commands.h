// `setup`: writes this system's entry for Claude Code (its plugin folder)
// and Cursor (its mcp.json) and then gives the set-up clients tokens;
// mints or revokes one token by label; binds the project in the current
// folder to a partition (./.mcp.json and the project's Claude Code sources
// as connectors). Every entry serves the store the command was run for,
// naming it as TAVELQUORN_DIR where an AI client would not find it by
// itself, and the command says which. Tokens come from that store's
// daemon; configurations are written through the clients module's careful
// writer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "client_config/entry_store.h"
#include "command_line.h"

namespace tq::admin {

namespace fs = std::filesystem;

Status<std::string> setup_clients(const fs::path& store, bool claude_code, bool cursor);
Status<std::string> run_setup_tokens(const fs::path& store, bool rotate);
Status<std::string> setup_tokens_command(const fs::path& store, const SetupTokensCommand& command);
Status<std::string> setup_project(const fs::path& store, const std::string& partition);

// The new text of a project's .mcp.json (`previous` as read, none for no
// file) with this system's entry bound to `partition` and, with a
// `target`, serving that store, or why not.
Result<std::string, std::string> bind_project_partition(
    const std::optional<std::string>& previous, const fs::path& stdio_program, const std::string& partition,
    const std::optional<client_config::EntryStore>& target = std::nullopt);

// Registers the project's Claude Code sources ("claude-code-<name>" and,
// when its memory folder exists, "claude-code-<name>-memory") bound to
// `partition`; their ids.
Result<std::vector<std::string>, std::string> register_claude_code_sources(const fs::path& store,
                                                                           const fs::path& project,
                                                                           const std::optional<fs::path>& home,
                                                                           const std::string& partition);

}  // namespace tq::admin
