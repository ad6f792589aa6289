/*
 * Hands a token to each of three AI clients by changing one `env` member of a JSON file.
 * `setup_client_tokens` runs a helper per client; each checks that the client is set up, stops if
 * a fitting token is held and no rotation is asked for, mints once, and lets `write_token_env`
 * place the token. The helpers share only the `lines` they append to, so one client's failure
 * doesn't keep the next from its turn. `is_failed_token_line` later judges those messages by how
 * they begin, so their wording and that test must change together.
 */
#include "client_config/client_tokens.h"

#include <algorithm>

#include "client_config/claude_code_plugin.h"
#include "client_config/config_file_write.h"
#include "client_config/mcp_entry.h"
#include "daemon_client/admin_request.h"
#include "records/json/json_strict_value.h"

namespace tq::client_config {
namespace {

// None of these begins with a prefix that `is_failed_token_line` looks for, so a skipped or served
// client isn't counted as failed.
constexpr char kNotSetUp[] = "not set up, skipped";
constexpr char kHasToken[] = "already has a token";
constexpr char kTokenWritten[] = "token written";

// A token of the store's daemon: one that an entry serving another store
// holds was minted by that store's.
bool has_token(const fs::path& config, const std::optional<EntryStore>& target) {
  // Without a target any token counts. With one, a token beside another store's name is treated as
  // absent, which makes the callers mint a new one even without `rotate`.
  if (!read_entry_env(config, kClientTokenVariable)) return false;
  return !target || target->served_by(read_entry_env(config, kStoreVariable));
}

// All of this client's files get the same token, since it is minted once under the client's id.
// With two files of which one lacks a token, `all_of` fails, and the new token goes into both,
// replacing the one already held.
void claude_desktop_lines(const ClientPaths& paths, bool rotate, const MintToken& mint, std::vector<TokenLine>& lines) {
  const auto line = [&lines](std::string message) { lines.push_back({ClientId::kClaudeDesktop, std::move(message)}); };
  std::vector<fs::path> candidates;
  for (const fs::path& config : paths.claude_desktop_configs) {
    if (config_has_tavelquorn_entry(config)) candidates.push_back(config);
  }
  // Must come before the `all_of` below, which is true for an empty range and would report a
  // client without any entry as having a token.
  if (candidates.empty()) return line(kNotSetUp);
  const auto token_held = [&paths](const fs::path& config) { return has_token(config, paths.entry_store); };
  if (!rotate && std::all_of(candidates.begin(), candidates.end(), token_held)) return line(kHasToken);
  auto token = mint(std::string(client_id_text(ClientId::kClaudeDesktop)));
  if (!token.ok()) return line("no token: " + token.error());
  bool served = false;
  for (const fs::path& config : candidates) {
    auto written = write_token_env(config, kClientTokenVariable, token.value(), paths.entry_store);
    if (!written.ok()) {
      // The loop goes on after a failed file. If the first of two fails and the second is written,
      // the report has this line followed by one "token written".
      line("couldn't update " + display_path(config) + ": " + written.error().message());
    } else if (written.value() == TokenWriteOutcome::kNotRecognizable) {
      line(display_path(config) + " was edited by hand, left alone");
    } else if (written.value() == TokenWriteOutcome::kWritten || written.value() == TokenWriteOutcome::kUnchanged) {
      // An unchanged file counts too: it holds the token just minted.
      served = true;
    }
  }
  if (served) line(kTokenWritten);
}

void claude_code_lines(const ClientPaths& paths, bool rotate, const MintToken& mint, std::vector<TokenLine>& lines) {
  const auto line = [&lines](std::string message) { lines.push_back({ClientId::kClaudeCode, std::move(message)}); };
  std::error_code ec;
  // `symlink_status` looks at the marker itself, so a link to a regular file doesn't pass. With
  // `ec` a missing marker gives a status that isn't regular instead of an exception.
  if (!fs::is_regular_file(fs::symlink_status(paths.skill_dir() / kManagedMarkerName, ec))) return line(kNotSetUp);
  const fs::path plugin_json = paths.skill_dir() / ".mcp.json";
  if (!rotate && has_token(plugin_json, paths.entry_store)) return line(kHasToken);
  auto token = mint(std::string(client_id_text(ClientId::kClaudeCode)));
  if (!token.ok()) return line("no token: " + token.error());
  // Only the token (and the store it is for) goes in: the plugin keeps the
  // program it names, which a setup of the plugin chooses, not the tool
  // that happens to run this.
  auto written = write_token_env(plugin_json, kClientTokenVariable, token.value(), paths.entry_store);
  if (!written.ok()) return line("couldn't write: " + written.error().message());
  switch (written.value()) {
    case TokenWriteOutcome::kWritten:
    case TokenWriteOutcome::kUnchanged: return line(kTokenWritten);
    case TokenWriteOutcome::kNotRecognizable: return line("edited by hand, left alone");
    // Reached when the marker is there but the JSON file is missing, isn't JSON or holds no entry,
    // so the message names the setup command to run first.
    default: return line("the plugin has no TavelQuorn MCP entry; run \"tavelquorn_admin setup claude-code\" first");
  }
}

// Same steps as for Claude Desktop but for a single file, so each outcome ends in exactly one
// line. The token is minted only after both early returns, which keeps a skipped client from
// costing a request.
void cursor_lines(const ClientPaths& paths, bool rotate, const MintToken& mint, std::vector<TokenLine>& lines) {
  const auto line = [&lines](std::string message) { lines.push_back({ClientId::kCursor, std::move(message)}); };
  const fs::path config = paths.cursor_mcp_json();
  if (!config_has_tavelquorn_entry(config)) return line(kNotSetUp);
  if (!rotate && has_token(config, paths.entry_store)) return line(kHasToken);
  auto token = mint(std::string(client_id_text(ClientId::kCursor)));
  if (!token.ok()) return line("no token: " + token.error());
  auto written = write_token_env(config, kClientTokenVariable, token.value(), paths.entry_store);
  if (!written.ok()) return line("couldn't update: " + written.error().message());
  switch (written.value()) {
    case TokenWriteOutcome::kWritten:
    case TokenWriteOutcome::kUnchanged: return line(kTokenWritten);
    case TokenWriteOutcome::kNotRecognizable: return line("edited by hand, left alone");
    default: return line("nothing to update");
  }
}

}  // namespace

// Only a failed read or write is an error; a missing file, other JSON or a foreign entry is an
// outcome, and the file then stays as it is. Each check guards the next lookup, and the document
// is changed only once the entry is known to be recognizable.
Result<TokenWriteOutcome, base::FileError> write_token_env(const fs::path& config, const std::string& name,
                                                           const std::string& token,
                                                           const std::optional<EntryStore>& target) {
  auto read = read_config_text(config);
  if (!read.ok()) {
    if (read.error().not_found()) return TokenWriteOutcome::kNoFile;
    return make_err(read.error());
  }
  auto parsed = records::json::read_json_document(read.value());
  if (!parsed.ok()) return TokenWriteOutcome::kNotJson;
  Json document = std::move(parsed).value();
  // A document that parses but isn't an object, such as a list, simply has no entry; an
  // `mcpServers` of the wrong kind is reported as kNotJson instead.
  if (!document.is_object()) return TokenWriteOutcome::kNoEntry;
  auto servers = document.find("mcpServers");
  if (servers == document.end()) return TokenWriteOutcome::kNoEntry;
  if (!servers->is_object()) return TokenWriteOutcome::kNotJson;
  auto entry = servers->find(kEntryName);
  if (entry == servers->end()) return TokenWriteOutcome::kNoEntry;
  if (!is_recognizable_tavelquorn_entry(*entry)) return TokenWriteOutcome::kNotRecognizable;
  // Has to run before `env` is looked up: it may change the entry, and an iterator taken earlier
  // could miss a new `env` or no longer be valid.
  const bool moved = target && point_entry_at_store(*entry, *target);
  auto env = entry->find("env");
  // An entry that was just moved skips this shortcut, because its new store must reach the file
  // even if the token is the same.
  if (!moved && env != entry->end()) {
    auto held = env->find(name);
    if (held != env->end() && held->is_string() && held->get_ref<const std::string&>() == token) {
      return TokenWriteOutcome::kUnchanged;
    }
  }
  if (env == entry->end()) env = entry->emplace("env", Json::object()).first;
  (*env)[name] = token;
  // The file keeps its last line break: setup writes the Claude Code
  // plugin's files with one, and a file that differs from what setup
  // would write only by that reads as needing an update.
  std::string text = pretty_json(document);
  if (!read.value().empty() && read.value().back() == '\n') text += '\n';
  TQ_TRY(write_config_file(config, read.value(), text));
  return TokenWriteOutcome::kWritten;
}

std::vector<TokenLine> setup_client_tokens(const ClientPaths& paths, bool rotate, const MintToken& mint) {
  std::vector<TokenLine> lines;
  claude_desktop_lines(paths, rotate, mint, lines);
  claude_code_lines(paths, rotate, mint, lines);
  cursor_lines(paths, rotate, mint, lines);
  return lines;
}

// `rfind` with position 0 tests for a prefix only. "no token: ..." and "couldn't update ..."
// match; "not set up, skipped" doesn't, as its third letter already differs from the space in "no
// token".
bool is_failed_token_line(const std::string& message) {
  return message.rfind("no token", 0) == 0 || message.rfind("couldn't", 0) == 0;
}

Result<std::string, std::string> rotate_client_token(const fs::path& store, const std::string& label) {
  auto answer = daemon_client::admin_call(store, "tavelquorn/client_token_rotate", Json{{"label", label}});
  if (!answer.ok()) return make_err(std::move(answer).error());
  const Json& result = answer.value();
  auto token = result.is_object() ? result.find("token") : result.end();
  // The order matters: `token` may be dereferenced only once it is known not to be the end
  // iterator, and its type is checked before `get` below, which would throw for anything but a
  // string.
  if (!result.is_object() || token == result.end() || !token->is_string()) {
    return make_err(std::string(kNoTokenMessage));
  }
  return token->get<std::string>();
}

}  // namespace tq::client_config
