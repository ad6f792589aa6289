/*
 * Edits Codex's TOML file as text, using the parser to find places and to check results.
 * `setup_codex` reads the file, `plan_codex_edit` chooses the outcome and builds the new text, and
 * a write happens only if there is such text. A new entry is appended; a change to an existing one
 * becomes a few `TextEdit`s at offsets taken from the parsed nodes, which leaves the bytes around
 * them alone. `reads_back_as_intended` must accept the result before the plan returns it,
 * otherwise the plan is a refusal.
 */
#include "client_config/codex_config.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "client_config/client_paths.h"
#include "client_config/config_file_write.h"
#include "client_config/file_facts.h"
#include "client_config/toml_document.h"

namespace tq::client_config {
namespace {

// A TOML basic string holding `text`.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Unsigned on purpose: where `char` is signed, the bytes of a non-ASCII UTF-8 character would
    // be negative, pass the `< 0x20` test and be escaped one by one.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          static constexpr char kHex[] = "0123456789ABCDEF";
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// The length of the one-line string token at text[start], or none for
// anything else (a multi-line string included).
std::optional<size_t> string_token_length(std::string_view text, size_t start) {
  if (start >= text.size()) return std::nullopt;
  const char quote = text[start];
  if (quote != '"' && quote != '\'') return std::nullopt;
  // Three quotes open a multi-line string. An empty string has only two and goes on to the loop,
  // which returns 2 for it.
  if (text.substr(start, 3) == std::string(3, quote)) return std::nullopt;
  for (size_t i = start + 1; i < text.size(); ++i) {
    if (text[i] == '\n') return std::nullopt;
    // A backslash escapes only in double quotes, where the next character is skipped so that \"
    // doesn't end the token. In single quotes it is plain text, so 'C:\' ends at its second quote.
    if (quote == '"' && text[i] == '\\') {
      ++i;
      continue;
    }
    // The length counts both quotes: for "ab" at offset 0 the closing quote is at 3, giving 4.
    if (text[i] == quote) return i + 1 - start;
  }
  return std::nullopt;
}

// Null both when the key is missing and when it isn't a table. The pointer leads into `document`
// and is good only as long as that lives.
toml::table* servers_of(toml::table& document) {
  toml::node* servers = document.get("mcp_servers");
  return servers ? servers->as_table() : nullptr;
}

// The entry setup means: {command = program} and, with a store to name,
// env = {TAVELQUORN_DIR = store}.
toml::table intended_entry(const std::string& program, const std::optional<std::string>& store) {
  toml::table entry{{"command", program}};
  if (store) entry.insert("env", toml::table{{kStoreVariable, *store}});
  return entry;
}

// The `env` line or member that names `store`.
std::string env_text(const std::string& store) {
  // An inline table, so that the same text serves as a line of its own and as a member inside
  // another inline table.
  return std::string("env = { ") + kStoreVariable + " = " + toml_string(store) + " }";
}

// Whether `edited` is `original` with exactly `entry` as this system's
// (when `added_servers`, inside a `mcp_servers` that was not there before).
bool reads_back_as_intended(std::string_view edited, toml::table original, const toml::table& entry,
                            bool added_servers) {
  // Takes `original` by value because it may be altered for the comparison. If it had the entry,
  // that is swapped for the intended one and the documents must be equal. If not, the entry is
  // taken out of the edited document instead, and what remains must equal the original.
  std::optional<toml::table> document = parse_toml_document(edited);
  if (!document) return false;
  toml::table* servers = servers_of(*document);
  if (servers == nullptr) return false;
  const toml::table* written = servers->get_as<toml::table>(kEntryName);
  if (written == nullptr || *written != entry) return false;
  if (toml::table* before = servers_of(original); before && before->contains(kEntryName)) {
    before->insert_or_assign(kEntryName, entry);
    return *document == original;
  }
  servers->erase(kEntryName);
  // Without the entry, a newly added `mcp_servers` is left as an empty table, which the original
  // doesn't have, so the comparison would fail.
  if (added_servers) document->erase("mcp_servers");
  return *document == original;
}

// One replacement of `length` bytes at `at` in the person's text.
struct TextEdit {
  size_t at = 0;
  size_t length = 0;
  std::string text;
};

// The replacement of the one-line string value `node` with `value`.
std::optional<TextEdit> string_replacement(std::string_view text, const toml::node& node, const std::string& value) {
  // The parser gives the line and column where the value begins; that becomes an offset, from
  // which the token is measured. A multi-line string yields none, and the caller then refuses the
  // edit.
  const std::optional<size_t> start = offset_in_text(text, node.source().begin);
  const std::optional<size_t> length = start ? string_token_length(text, *start) : std::nullopt;
  if (!length) return std::nullopt;
  return TextEdit{*start, *length, toml_string(value)};
}

// The `env` that names `store` added to an entry without one, placed by
// the command's string (at `command_end`): a member after it in an inline
// table, else a line after its line.
TextEdit env_addition(std::string_view text, size_t command_end, const std::string& store) {
  // Relies on the entry having `command` as its only key, so a closing brace after the string
  // means an inline table: { command = "x" } becomes { command = "x", env = { ... } }. Otherwise
  // the addition goes below the whole line, past any comment that follows the command.
  size_t next = command_end;
  while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) ++next;
  if (next < text.size() && text[next] == '}') return TextEdit{command_end, 0, ", " + env_text(store)};
  const std::string eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const size_t line_end = text.find('\n', command_end);
  // The command is on the last line and no line break follows, so the break goes before the new
  // line instead of after it.
  if (line_end == std::string_view::npos) return TextEdit{text.size(), 0, eol + env_text(store)};
  return TextEdit{line_end + 1, 0, env_text(store) + eol};
}

}  // namespace

fs::path codex_home(const ExtraClientContext& context) {
  return context.env.codex_home ? *context.env.codex_home : context.home / ".codex";
}

fs::path codex_config_path(const ExtraClientContext& context) { return codex_home(context) / "config.toml"; }

// Three answers: none for text that isn't TOML, NoCodexEntry when there is no such key or
// `mcp_servers` isn't a table, else a CodexEntry. A key of another kind gives one with nothing
// filled in, hence not recognizable.
std::optional<std::variant<NoCodexEntry, CodexEntry>> read_codex_entry(std::string_view text) {
  std::optional<toml::table> document = parse_toml_document(text);
  if (!document) return std::nullopt;
  toml::table* servers = servers_of(*document);
  if (servers == nullptr) return NoCodexEntry{};
  toml::node* node = servers->get(kEntryName);
  if (node == nullptr) return NoCodexEntry{};
  CodexEntry entry;
  // A `tavelquorn` key of another kind is the user's own and stays.
  if (const toml::table* table = node->as_table()) {
    if (const toml::value<std::string>* command = table->get_as<std::string>("command")) entry.command = command->get();
    const toml::table* env = table->get_as<toml::table>("env");
    if (env != nullptr) {
      if (const toml::value<std::string>* store = env->get_as<std::string>(kStoreVariable)) entry.store = store->get();
    }
    const bool own_env = env != nullptr && env->size() == 1 && entry.store;
    // The size check rules out extra keys: `command` alone makes 1, with an own `env` 2. An `env`
    // that also holds another variable isn't own, so that entry has 2 keys where 1 is expected and
    // is left to the user.
    entry.recognizable = table->size() == (own_env ? 2u : 1u) && (own_env || !table->contains("env")) &&
                         entry.command && is_tavelquorn_stdio_command(*entry.command);
  }
  return entry;
}

CodexEdit plan_codex_edit(std::string_view text, const fs::path& program, const std::optional<EntryStore>& target) {
  std::optional<toml::table> document = parse_toml_document(text);
  if (!document) return {UpsertOutcome::kUnreadableExistingConfig, std::nullopt};
  const toml::node* servers = document->get("mcp_servers");
  // TOML doesn't let a later [mcp_servers.tavelquorn] header extend an inline table, so an inline
  // `mcp_servers` is refused along with one that isn't a table.
  if (servers != nullptr && (!servers->is_table() || servers->as_table()->is_inline())) {
    return {UpsertOutcome::kUnreadableExistingConfig, std::nullopt};
  }
  const std::string program_text = display_path(program);
  const bool program_is_file = is_plain_file(program);
  const toml::node* existing = servers ? servers->as_table()->get(kEntryName) : nullptr;

  if (existing == nullptr) {
    // A new entry will name this program, so it has to exist and be in a place that lasts before
    // any text is built.
    if (!program_is_file) return {UpsertOutcome::kTavelquornStdioBinaryMissing, std::nullopt};
    if (is_unstable_install_path(program)) return {UpsertOutcome::kUnstableLaunchLocation, std::nullopt};
    const std::optional<std::string> store = target ? target->variable() : std::nullopt;
    // A single CRLF anywhere in the file makes the added lines end in CRLF too.
    const std::string eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    std::string edited;
    if (!is_ascii_blank(text)) {
      edited = std::string(text);
      // Closes an unfinished last line, then leaves one blank line before the new table: "a = 1"
      // becomes "a = 1", an empty line and the header. Blank text is dropped, so the file starts
      // with the header.
      if (edited.back() != '\n') edited += eol;
      edited += eol;
    }
    edited += "[mcp_servers.tavelquorn]" + eol + "command = " + toml_string(program_text) + eol;
    if (store) edited += env_text(*store) + eol;
    if (!reads_back_as_intended(edited, *document, intended_entry(program_text, store), servers == nullptr)) {
      return {UpsertOutcome::kUnreadableExistingConfig, std::nullopt};
    }
    return {UpsertOutcome::kRegistered, std::move(edited)};
  }

  const auto entry = read_codex_entry(text);
  const CodexEntry* found = entry ? std::get_if<CodexEntry>(&*entry) : nullptr;
  // An entry that isn't recognizable is never altered, whatever store it serves. The same answer
  // is given when `program` isn't a file.
  if (found == nullptr || !found->recognizable || !program_is_file) return {UpsertOutcome::kAlreadyConfigured, std::nullopt};
  // Two separate reasons for an edit: the program named by the entry is gone, or the entry serves
  // another store. Without a target the second can't arise.
  const bool program_gone = !is_plain_file(fs::path(*found->command));
  const bool moved = target && !target->served_by(found->store);
  if (!program_gone && !moved) return {UpsertOutcome::kAlreadyConfigured, std::nullopt};
  // Asked only when the program's path would be written; a mere change of store keeps the command
  // the entry has.
  if (program_gone && is_unstable_install_path(program)) return {UpsertOutcome::kUnstableLaunchLocation, std::nullopt};

  const toml::table& table = *existing->as_table();
  const std::string command_text = program_gone ? program_text : *found->command;
  std::optional<std::string> store = found->store;
  std::vector<TextEdit> edits;
  // Worked out even if the command stays, since its offset and length tell `env_addition` where to
  // put a new `env`. It joins the edits only when the program is gone.
  const std::optional<TextEdit> command = string_replacement(text, *table.get("command"), command_text);
  if (!command) return {UpsertOutcome::kUnreadableExistingConfig, std::nullopt};
  if (program_gone) edits.push_back(*command);
  if (moved) {
    // `variable()` can be empty, yet the entry has to name some store here, so the path itself
    // then stands in.
    store = target->variable().value_or(target->store.string());
    if (found->store) {
      const std::optional<TextEdit> named =
          string_replacement(text, *table.get_as<toml::table>("env")->get(kStoreVariable), *store);
      if (!named) return {UpsertOutcome::kUnreadableExistingConfig, std::nullopt};
      edits.push_back(*named);
    } else {
      edits.push_back(env_addition(text, command->at + command->length, *store));
    }
  }
  // From the end of the text back, so that each edit's offset still holds.
  std::sort(edits.begin(), edits.end(), [](const TextEdit& a, const TextEdit& b) { return a.at > b.at; });
  std::string edited(text);
  // Offsets refer to the unedited text. With the command at 40, 10 bytes long, and an `env` line
  // added at 51, the addition goes first; a longer command put in afterwards can't shift it.
  for (const TextEdit& edit : edits) edited.replace(edit.at, edit.length, edit.text);
  if (!reads_back_as_intended(edited, *document, intended_entry(command_text, store), false)) {
    return {UpsertOutcome::kUnreadableExistingConfig, std::nullopt};
  }
  return {UpsertOutcome::kRepaired, std::move(edited)};
}

// Any `tavelquorn` key counts as set up, even one that `plan_codex_edit` wouldn't touch.
ClientSetupState codex_entry_state(const ExtraClientContext& context) {
  auto text = read_config_text(codex_config_path(context));
  if (text.ok()) {
    std::optional<toml::table> document = parse_toml_document(text.value());
    if (document) {
      const toml::node* servers = document->get("mcp_servers");
      if (servers && servers->is_table() && servers->as_table()->contains(kEntryName)) return ClientSetupState::kSetUp;
    }
  }
  // Also reached when the file can't be read or isn't TOML; the folder alone then decides. With
  // `ec`, a failed check reads as no folder instead of throwing.
  std::error_code ec;
  return fs::is_directory(codex_home(context), ec) ? ClientSetupState::kDetected : ClientSetupState::kNotDetected;
}

Result<std::optional<UpsertOutcome>, base::FileError> setup_codex(const ExtraClientContext& context) {
  std::error_code ec;
  if (!fs::is_directory(codex_home(context), ec)) return std::optional<UpsertOutcome>();
  const fs::path config = codex_config_path(context);
  // Stays empty for a missing file. The plan sees empty text either way, but the writer is told
  // whether there was a file before.
  std::optional<std::string> previous;
  auto read = read_config_text(config);
  if (read.ok()) {
    previous = std::move(read).value();
  } else if (!read.error().not_found()) {
    // Any other read failure ends here; taken for a missing file, it would lead to a plan made
    // from empty text for a file that exists.
    return make_err(read.error());
  }
  CodexEdit edit = plan_codex_edit(previous.value_or(std::string()), context.program, context.entry_store);
  // Refusals and an entry already in order carry no text, so nothing is written and the caller
  // gets the outcome as a value, not as an error.
  if (edit.new_text) TQ_TRY(write_config_file(config, previous, *edit.new_text));
  return std::optional<UpsertOutcome>(edit.outcome);
}

}  // namespace tq::client_config
