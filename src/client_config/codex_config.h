// Codex CLI's entry: the table `[mcp_servers.tavelquorn]` with the key
// `command` and, when the entry names the data folder it serves, the key
// `env`, an inline table with only TAVELQUORN_DIR (Codex passes an entry's
// `env` to the server it starts), in ${CODEX_HOME:-~/.codex}/config.toml.
// The file is the user's and may hold comments, inline tables, arrays of
// tables and CRLF line ends, so it is edited as text: a new entry is
// appended as its own table, a repair replaces only the command's string,
// and an entry pointed at another store gets its TAVELQUORN_DIR's string
// replaced or, without one, an `env` line after its command. A
// TAVELQUORN_DIR already there is kept, given the store's path, also where
// a client would find the store without it: one string replaced is the
// smallest edit. Each edit is parsed back before it is written and must
// give exactly the intended document; a file that is not UTF-8, not TOML,
// or whose `mcp_servers` is not a plain table is never written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/atomic_file.h"
#include "base/result.h"
#include "client_config/client_setup_state.h"
#include "client_config/extra_clients.h"
#include "client_config/mcp_entry.h"

namespace tq::client_config {

namespace fs = std::filesystem;

fs::path codex_home(const ExtraClientContext& context);
fs::path codex_config_path(const ExtraClientContext& context);

// An entry found in a Codex document.
struct CodexEntry {
  // `command` naming an own installation, and nothing else but an `env`
  // table of only a TAVELQUORN_DIR text.
  bool recognizable = false;
  std::optional<std::string> command;  // when `command` is a string
  std::optional<std::string> store;    // `env`'s TAVELQUORN_DIR, when a string
};
struct NoCodexEntry {};
// The entry of a parsed-to-be document; none when the text is not TOML.
std::optional<std::variant<NoCodexEntry, CodexEntry>> read_codex_entry(std::string_view document);

// SetUp when the file parses and `mcp_servers` (a table or inline table)
// has `tavelquorn`; else Detected when the Codex folder exists.
ClientSetupState codex_entry_state(const ExtraClientContext& context);

// None when the Codex folder does not exist (not found; nothing written).
// The entry serves `context.entry_store`, as the JSON clients' do.
Result<std::optional<UpsertOutcome>, base::FileError> setup_codex(const ExtraClientContext& context);

// The edit alone, on text already read (empty for a missing file): the new
// text, or the outcome when nothing is to be written; with a `target`, a
// new entry serves that store and an own entry that serves another is
// pointed at it (Repaired). Exposed for tests.
struct CodexEdit {
  UpsertOutcome outcome = UpsertOutcome::kAlreadyConfigured;
  std::optional<std::string> new_text;  // only for Registered and Repaired
};
CodexEdit plan_codex_edit(std::string_view text, const fs::path& program,
                          const std::optional<EntryStore>& target = std::nullopt);

}  // namespace tq::client_config
