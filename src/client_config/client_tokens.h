// Client tokens in the AI clients' configurations: writing the token in the
// `env` of this system's entry, and the token step of setup
// that gives Claude Desktop, Claude Code and Cursor a token each, minted by
// the running daemon under the client's id as its label. A token is a
// secret: it is written only into that `env` object (through the careful
// writer, so the file stays owner-only) and never into a message. Touches
// only those clients' configuration files and the plugin folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/result.h"
#include "client_config/client_id.h"
#include "client_config/client_paths.h"

namespace tq::client_config {

namespace fs = std::filesystem;

enum class TokenWriteOutcome {
  kWritten,          // the entry's env now holds the token
  kUnchanged,        // it held exactly this token already; nothing written
  kNoFile,
  kNoEntry,          // no mcpServers object member, or no tavelquorn in it
  kNotRecognizable,  // an entry of another shape: edited by hand, left alone
  kNotJson,          // not JSON, or mcpServers is not an object
};

// Puts the token into the entry's env as `name` (keeping env's place, else
// appended; with a `target`, the entry pointed at that store first, see
// `point_entry_at_store`) and writes the file, with its one-shot backup.
Result<TokenWriteOutcome, base::FileError> write_token_env(const fs::path& config, const std::string& name,
                                                           const std::string& token,
                                                           const std::optional<EntryStore>& target = std::nullopt);

// One line of the token report.
struct TokenLine {
  ClientId client;
  std::string message;
  bool operator==(const TokenLine&) const = default;
};

// Label in, token or message out.
using MintToken = std::function<Result<std::string, std::string>(const std::string& label)>;

// Claude Desktop, Claude Code and Cursor in that order; a client that is
// not set up is skipped, one that has a token keeps it unless `rotate` or
// its entry serves another store than `paths.entry_store` (whose daemon
// `mint` asks), which it then is pointed at. At most one mint per client.
std::vector<TokenLine> setup_client_tokens(const ClientPaths& paths, bool rotate, const MintToken& mint);

// Whether a report line means that the client got no token.
bool is_failed_token_line(const std::string& message);

inline constexpr char kNoTokenMessage[] = "the daemon returned no token";

// tavelquorn/client_token_rotate for `label` on the daemon of `store`: the
// answer's token, kNoTokenMessage without one, or the request's message.
Result<std::string, std::string> rotate_client_token(const fs::path& store, const std::string& label);

}  // namespace tq::client_config
