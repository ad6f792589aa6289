// Codex CLI's entry: the table `[mcp_servers.tavelquorn]` with one key,
// `command`, in ${CODEX_HOME:-~/.codex}/config.toml. The file is the user's
// and may hold comments, inline tables, arrays of tables and CRLF line ends,
// so it is edited as text: a new entry is appended as its own table, and a
// repair replaces only the command's string. Each edit is parsed back before
// it is written and must give exactly the intended document; a file that is
// not UTF-8, not TOML, or whose `mcp_servers` is not a plain table is never
// written.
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
  bool recognizable = false;              // exactly `command`, naming an own installation
  std::optional<std::string> command;     // when `command` is a string
};
struct NoCodexEntry {};
// The entry of a parsed-to-be document; none when the text is not TOML.
std::optional<std::variant<NoCodexEntry, CodexEntry>> read_codex_entry(std::string_view document);

// SetUp when the file parses and `mcp_servers` (a table or inline table)
// has `tavelquorn`; else Detected when the Codex folder exists.
ClientSetupState codex_entry_state(const ExtraClientContext& context);

// None when the Codex folder does not exist (not found; nothing written).
Result<std::optional<UpsertOutcome>, base::FileError> setup_codex(const ExtraClientContext& context);

// The edit alone, on text already read (empty for a missing file): the new
// text, or the outcome when nothing is to be written. Exposed for tests.
struct CodexEdit {
  UpsertOutcome outcome = UpsertOutcome::kAlreadyConfigured;
  std::optional<std::string> new_text;  // only for Registered and Repaired
};
CodexEdit plan_codex_edit(std::string_view text, const fs::path& program);

}  // namespace tq::client_config
