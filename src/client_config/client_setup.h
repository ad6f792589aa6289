// Setting up one AI client and reading its setup state: the texts of the
// Setup page's install and "Repair" actions, the fan-out over Claude
// Desktop's configuration files, and `client_setup_state` for every
// `ClientId`. Builds on `mcp_entry`, `claude_code_plugin` and
// `extra_clients`; touches only the clients' configuration files.
#pragma once

#include <string>
#include <vector>

#include "client_config/client_id.h"
#include "client_config/client_paths.h"
#include "client_config/client_setup_state.h"
#include "client_config/mcp_entry.h"

namespace tq::client_config {

// The entry in every Claude Desktop candidate, combined: Registered over
// Repaired over AlreadyConfigured over the refusals. With one candidate its
// error is the result; with several, failed ones are passed over. No
// candidate, or all failed: UnreadableExistingConfig.
UpsertResult upsert_claude_desktop_configs(const ClientPaths& paths);
UpsertResult upsert_cursor_entry(const ClientPaths& paths);

// The Setup page's "Repair" text for Claude Desktop.
std::string repair_claude_desktop(const ClientPaths& paths);
// The Setup page's install text for one client.
std::string install_client(ClientId id, const ClientPaths& paths);

ClientSetupState claude_desktop_state(const ClientPaths& paths);
ClientSetupState cursor_state(const ClientPaths& paths);
ClientSetupState client_setup_state(ClientId id, const ClientPaths& paths);

// The files that may hold this system's entry for the client, in order
// (none for ChatGPT, which the relay serves).
std::vector<fs::path> client_entry_files(ClientId id, const ClientPaths& paths);
// The client's state as status says it for the store `target`: the state's
// text, and for an entry that serves another store " for the data folder
// <store>, not this one", since a client whose entry is set up for another
// store never reaches this one.
std::string client_state_for_store(ClientId id, const ClientPaths& paths, const EntryStore& target);

}  // namespace tq::client_config
