/*
 * Carries out the setup commands: it writes client entries, mints and revokes tokens, and binds
 * the project in the current folder to a partition. For clients, an install context is built
 * first, each requested entry is then written or deliberately kept, and tokens are asked for only
 * when no entry was kept and no write failed. For a project, the new .mcp.json text is computed in
 * full before the file is touched, and the steps after the write only report their failures.
 * Helpers print their own result lines, while the returned status carries the message for the
 * command as a whole.
 */
#include "setup_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/atomic_file.h"
#include "base/text.h"
#include "client_config/claude_code_plugin.h"
#include "client_config/client_paths.h"
#include "client_config/client_tokens.h"
#include "client_config/config_file_write.h"
#include "client_config/extra_clients.h"
#include "client_config/mcp_entry.h"
#include "daemon_client/admin_request.h"
#include "local_state/connector_registry.h"
#include "local_state/project_entries.h"
#include "output.h"
#include "platform/identity.h"
#include "platform/user_folders.h"
#include "records/json/json_strict_value.h"

namespace tq::admin {
namespace {

using client_config::ClientPaths;
using daemon_client::Json;

// Counted in characters, not bytes. The refusal in mint_token spells the number out in its text,
// so the two must change together.
constexpr size_t kMaxLabelCharacters = 64;

// What writing an entry needs. Build it through install_context, which fills paths.entry_store:
// setup_clients dereferences that member without a check.
struct InstallContext {
  fs::path stdio_program;
  ClientPaths paths;
};

// The path is derived from this program's own, so the entries name the stdio program of the
// installation that runs setup. When the own path is unknown, setup ends before any client file is
// touched.
Result<fs::path, std::string> installed_stdio_program() {
  auto own = platform::current_program_path();
  if (!own.ok()) return make_err("can't find this program: " + own.error().message);
  return platform::sibling_program_path(own.value(), "tavelquorn_stdio");
}

// The entries are written for the store this setup was run for, which an
// AI client reaches only through the entry's TAVELQUORN_DIR when the
// environment it gives its servers leads elsewhere.
Result<InstallContext, std::string> install_context(const fs::path& store) {
  TQ_ASSIGN_OR_RETURN(fs::path program, installed_stdio_program());
  auto paths = ClientPaths::discover(program, client_config::ClientEnv::from_process());
  if (!paths) return make_err(std::string("no home directory is set, so there is nowhere to write client settings"));
  // Must be set before the context is handed out, since the writers and setup_clients take the
  // store to serve from here.
  paths->entry_store = client_config::entry_store_for(store);
  return InstallContext{program, std::move(*paths)};
}

// Adds the line break itself, so callers pass the line without one.
void print_error_line(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

// Names only the outcomes that set_up_cursor reports as a success. The other enumerators are
// listed instead of using a default, so that a compiler can warn when a new one is added and not
// handled here.
std::string_view outcome_name(client_config::UpsertOutcome outcome) {
  switch (outcome) {
    case client_config::UpsertOutcome::kAlreadyConfigured: return "AlreadyConfigured";
    case client_config::UpsertOutcome::kRegistered: return "Registered";
    case client_config::UpsertOutcome::kRepaired: return "Repaired";
    case client_config::UpsertOutcome::kUnreadableExistingConfig:
    case client_config::UpsertOutcome::kTavelquornStdioBinaryMissing:
    case client_config::UpsertOutcome::kUnstableLaunchLocation: break;
  }
  return "?";
}

// Whether the Claude Code plugin was written.
bool set_up_claude_code(const ClientPaths& paths) {
  auto written = client_config::write_claude_code_plugin(paths, std::nullopt);
  // Failure comes in two forms: an error while writing, handled here, and a kRefused outcome in
  // the switch below, which brings its own message. Both print and return false.
  if (!written.ok()) {
    print_error_line("Claude Code: could not write its files: " + written.error().message());
    return false;
  }
  const client_config::PluginOutcome& outcome = written.value();
  const std::string folder = client_config::display_path(outcome.folder);
  switch (outcome.kind) {
    case client_config::PluginOutcome::Kind::kCreated: print_line("Claude Code: set up at " + folder); return true;
    case client_config::PluginOutcome::Kind::kUpdated: print_line("Claude Code: updated at " + folder); return true;
    case client_config::PluginOutcome::Kind::kUnchanged: print_line("Claude Code: already set up at " + folder); return true;
    case client_config::PluginOutcome::Kind::kRefused: print_error_line("Claude Code: " + outcome.message); return false;
  }
  // Reached only if kind holds a value outside the enumerators, which then counts as not written.
  return false;
}

// Prints one line whatever happens, so the caller needs only the bool and can end with a general
// message. There are two checks because the upsert can succeed as a call and still report an
// outcome the person has to act on.
bool set_up_cursor(const InstallContext& context) {
  const fs::path config = context.paths.cursor_mcp_json();
  auto upserted = client_config::upsert_client_server_entry(config, context.stdio_program, context.paths.entry_store);
  if (!upserted.ok()) {
    print_error_line("Cursor: could not update " + client_config::display_path(config) + ": " + upserted.error().message());
    return false;
  }
  // An outcome that wrote nothing for a reason the person must act on is
  // said in their words, and is no success.
  const client_config::OutcomeSentence sentence = client_config::describe_upsert_outcome(upserted, config);
  if (sentence.is_error) {
    print_error_line("Cursor: " + sentence.text);
    return false;
  }
  print_line("Cursor: " + std::string(outcome_name(upserted.value())) + " (" + client_config::display_path(config) + ")");
  return true;
}

// Decodes whole characters, because a byte test would refuse ordinary letters: "É" is the bytes C3
// 89, and 89 alone is 137, inside the 127 to 159 range, while the decoded character is 201 and
// passes.
bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // Starts at 0, so a decode that leaves it untouched is taken for a control character and the
    // text is refused.
    char32_t c = 0;
    const size_t length = base::decode_utf8_at(text, i, c);
    if (c < 32 || (c >= 127 && c <= 159)) return true;
    // Moves on by at least one byte, as a length of 0 would otherwise keep the loop at the same
    // place forever.
    i += length == 0 ? 1 : length;
  }
  return false;
}

// The token goes into the shell, JSON and TOML lines as it is, without escaping, so these samples
// depend on tokens holding no character that needs quoting there. The result contains the token in
// clear and is meant for the terminal only.
std::string mint_message(const std::string& label, const std::string& token) {
  const std::string var = client_config::kClientTokenVariable;
  return "Token for \"" + label + "\" (shown once, copy it now; minting again for the same label replaces it):\n"
         "  " + token + "\n\n"
         "Give it to the program as the environment variable " + var + ". Use whichever line fits:\n\n"
         "- Shell or launcher script, before the program starts:\n"
         "    export " + var + "=" + token + "\n\n"
         "- A JSON MCP config (Cursor, Cline, Gemini CLI, Antigravity, Devin and similar), inside the \"tavelquorn\" "
         "server entry:\n"
         "    \"env\": { \"" + var + "\": \"" + token + "\" }\n\n"
         "- Codex, in ~/.codex/config.toml:\n"
         "    [mcp_servers.tavelquorn.env]\n"
         "    " + var + " = \"" + token + "\"\n\n"
         "Restart the program afterwards. The label only shows in TavelQuorn's Connected clients list; it does not "
         "tie the token to one program.";
}

// The trimmed label is the one checked, minted for and shown, so " laptop " and "laptop" mean the
// same token.
Status<std::string> mint_token(const fs::path& store, const std::string& typed) {
  const std::string label(base::trim_unicode_space(typed));
  // Runs after trimming, so a label of blanks counts as empty. 64 times "é" is 128 bytes but 64
  // characters, and passes.
  if (label.empty() || base::utf8_character_count(label) > kMaxLabelCharacters || has_control_character(label)) {
    return make_err(std::string("the label must be 1 to 64 characters with no control characters"));
  }
  auto token = client_config::rotate_client_token(store, label);
  if (!token.ok()) {
    // This one message is passed on unchanged, while other errors get a prefix that says what
    // failed.
    if (token.error() == client_config::kNoTokenMessage) return make_err(std::move(token).error());
    return make_err("could not mint a token: " + token.error());
  }
  print_line(mint_message(label, token.value()));
  return {};
}

Status<std::string> revoke_client_token(const fs::path& store, const std::string& label, bool rotate) {
  // Refused before the daemon is called, so a command that asks for both has revoked nothing.
  if (rotate) {
    return make_err(std::string("use --revoke on its own; run \"setup tokens\" afterwards to mint new tokens"));
  }
  auto answer = daemon_client::admin_call(store, "tavelquorn/client_token_revoke", Json{{"label", label}});
  if (!answer.ok()) return make_err(std::move(answer).error());
  // An answer that is not an object is treated as an empty one: no revocation is read from it, and
  // the function ends in the error below.
  const Json& result = answer.value().is_object() ? answer.value() : Json::object();
  auto revoked_at = result.find("revoked");
  // Only a boolean true counts as revoked; a missing member or another type is taken as not
  // revoked.
  const bool revoked = revoked_at != result.end() && revoked_at->is_boolean() && revoked_at->get<bool>();
  std::string remaining;
  if (auto labels = result.find("labels"); labels != result.end() && labels->is_array()) {
    for (const Json& l : *labels) {
      // Items that are not strings are skipped, since get<std::string>() would throw on them.
      if (!l.is_string()) continue;
      remaining += (remaining.empty() ? "" : ", ") + l.get<std::string>();
    }
  }
  const std::string quoted = base::debug_quoted(label);
  if (revoked) print_line("Revoked the token for " + quoted + ".");
  // Printed even when nothing was revoked, so a mistyped label can be compared with the labels
  // that do exist.
  print_line(remaining.empty() ? "No client tokens remain." : "Tokens remain for: " + remaining);
  // A label typed wrong revokes nothing, and a script must not take that
  // for a token gone.
  if (!revoked) return make_err("no token was minted for " + quoted + "; nothing to revoke");
  return {};
}

// An entry this system could have written into a project's .mcp.json: no
// member but `command` and `env`, and a command, when there is one, that
// names an installation of this system. Anything else is the user's.
bool is_own_project_entry(const Json& entry) {
  // An empty entry passes: the loop finds nothing and there is no command. bind_project_partition
  // relies on this for the entry it has just created. The caller must have made sure that the
  // value is an object, because key() throws on the iterators of other types.
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    if (it.key() != "command" && it.key() != "env") return false;
  }
  auto command = entry.find("command");
  if (command == entry.end()) return true;
  // The type test has to come first, as get_ref throws when the command is not a string.
  return command->is_string() && client_config::is_tavelquorn_stdio_command(command->get_ref<const std::string&>());
}

// Turns the folder name into the part of a connector id that varies by project, keeping only a-z,
// 0-9 and "-": "My App_2" becomes "my-app-2". A root folder has an empty filename and becomes
// "project". The path must be canonical, since "." would come out as "-".
std::string project_name(const fs::path& canonical) {
  const std::string folder = base::ascii_lower(canonical.filename().string());
  std::string name;
  // One "-" per character, not per byte: "Café App" is "caf--app". A byte
  // that starts no UTF-8 character counts as one of its own.
  for (size_t i = 0; i < folder.size();) {
    const char c = folder[i];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    name += keep ? c : '-';
    char32_t ignored = 0;
    // The step is at least 1, so a byte that cannot be decoded still moves the loop forward.
    i += std::max<size_t>(1, base::decode_utf8_at(folder, i, ignored));
  }
  return name.empty() ? "project" : name;
}

// Builds the folder name from the whole path, so "/srv/work/my.app" gives "-srv-work-my-app" under
// .claude/projects. The result is only a name; register_claude_code_sources checks whether the
// folder is there.
fs::path claude_code_memory_dir(const fs::path& home, const fs::path& canonical_project) {
  std::string encoded = canonical_project.string();
  for (char& c : encoded) {
    if (c == '.' || c == '/' || c == ':' || c == '\\') c = '-';
  }
  return home / ".claude" / "projects" / encoded / "memory";
}

}  // namespace

// Every client's line is printed before any failure is returned, so one client without a token
// does not hide how the others fared. With rotate false this is also the last step of
// setup_clients.
Status<std::string> run_setup_tokens(const fs::path& store, bool rotate) {
  TQ_ASSIGN_OR_RETURN(InstallContext context, install_context(store));
  // Minting is passed in as a callback, which ties each new token to the store given here.
  const auto lines = client_config::setup_client_tokens(
      context.paths, rotate, [&store](const std::string& label) { return client_config::rotate_client_token(store, label); });
  std::optional<std::string> first_failure;
  for (const client_config::TokenLine& line : lines) {
    print_line(std::string(client_config::client_display_name(line.client)) + ": " + line.message);
    // Failure is recognised from the line's text, and only the first one goes into the returned
    // error; the others have already been printed.
    if (!first_failure && client_config::is_failed_token_line(line.message)) {
      constexpr std::string_view kNoToken = "no token: ";
      // Drops the prefix so the final message does not say it twice: "no token: X" ends up as
      // "some clients did not get a token: X".
      first_failure = line.message.starts_with(kNoToken) ? line.message.substr(kNoToken.size()) : line.message;
    }
  }
  if (first_failure) return make_err("some clients did not get a token: " + *first_failure);
  return {};
}

namespace {

// The store an entry in `config` serves instead of the one setup was run
// for, when repointing it would break a client that works: the setup's
// store has never been made (nothing has run there, and a client's start
// makes only the folder it reaches by itself, never one an entry names),
// while the entry's has. None when the entry may be written.
std::optional<fs::path> working_store_to_keep(const fs::path& config, const client_config::EntryStore& target) {
  std::error_code ec;
  // Writing is allowed at once when the setup's store exists or when the target has no variable().
  // Only otherwise is the existing entry looked at.
  if (fs::exists(target.store, ec) || !target.variable()) return std::nullopt;
  std::optional<fs::path> served = client_config::other_store_served_in(config, target);
  // A relative path would be resolved against this process's folder, which proves nothing about
  // the client's, so it is not taken as a working store.
  if (!served || !served->is_absolute() || !fs::exists(*served, ec)) return std::nullopt;
  return served;
}

}  // namespace

// Handles the requested clients one by one: keeping one entry does not stop the other from being
// written. Entries already written stay when a later step fails, and the returned error then
// covers only what is left to do.
Status<std::string> setup_clients(const fs::path& store, bool claude_code, bool cursor) {
  TQ_ASSIGN_OR_RETURN(InstallContext context, install_context(store));
  // A reference into context, so context must not be moved or reassigned while it is in use.
  const client_config::EntryStore& target = *context.paths.entry_store;
  std::optional<fs::path> kept;
  // Tells whether the client's entry must be left alone, and if so prints that and remembers the
  // store.
  const auto keeps = [&](std::string_view client, const fs::path& config) {
    std::optional<fs::path> working = working_store_to_keep(config, target);
    if (!working) return false;
    print_line(std::string(client) + ": left as it is, serving the data folder " + client_config::display_path(*working));
    // Only the first kept store is remembered, and the closing message suggests that one.
    if (!kept) kept = working;
    return true;
  };
  bool ok = true;
  // The flag is tested first, so a client that was not asked for is neither inspected nor
  // mentioned.
  if (claude_code && !keeps("Claude Code", context.paths.skill_dir() / ".mcp.json")) {
    ok = set_up_claude_code(context.paths) && ok;
  }
  // The call stands to the left of && ok on purpose: with the operands swapped, a failure for
  // Claude Code would skip Cursor altogether.
  if (cursor && !keeps("Cursor", context.paths.cursor_mcp_json())) ok = set_up_cursor(context) && ok;
  // Tested before ok, so the advice about the store is returned even if another client also
  // failed; that failure has had its own line. Returning here also means that no token is
  // requested for a store that has not been made.
  if (kept) {
    const std::string shown = client_config::display_path(target.store);
    return make_err("nothing has run at " + shown + " yet (there is no store folder there), so entries that serve " +
                    client_config::display_path(*kept) +
                    " were left as they are. To begin a new store there, run \"mkdir -p " + shown +
                    "\" and this setup again; to keep the store they serve, run this setup with --store-dir " +
                    client_config::display_path(*kept) + ".");
  }
  if (!ok) return make_err(std::string("some clients could not be set up"));
  print_line(client_config::served_store_sentence(*context.paths.entry_store, client_config::ServedEntries::kClients));
  // The entries are in place by now, so the error says that the clients are set up and only the
  // tokens are lacking.
  if (auto tokens = run_setup_tokens(store, false); !tokens.ok()) {
    return make_err("the clients are set up, but " + tokens.error());
  }
  return {};
}

// Mint is looked at first, then revoke, and a command with neither sets up tokens for the clients.
// The rotate flag goes along to the revoke path only so that it can be refused there.
Status<std::string> setup_tokens_command(const fs::path& store, const SetupTokensCommand& command) {
  if (command.mint) return mint_token(store, *command.mint);
  if (command.revoke) return revoke_client_token(store, *command.revoke, command.rotate);
  return run_setup_tokens(store, command.rotate);
}

// Works on text alone and writes nothing, so any refusal leaves the project's file as it was. The
// parsed document is edited in place, which keeps other servers and other top-level members. With
// no previous text, the result holds just mcpServers with this one entry.
Result<std::string, std::string> bind_project_partition(const std::optional<std::string>& previous,
                                                        const fs::path& stdio_program, const std::string& partition,
                                                        const std::optional<client_config::EntryStore>& target) {
  const std::string name(base::trim_unicode_space(partition));
  if (name.empty()) return make_err(std::string("the partition name is empty"));
  Json document = Json::object();
  // A file that is empty or holds only blanks is treated like a missing one instead of failing as
  // invalid JSON.
  if (previous && !base::trim_unicode_space(*previous).empty()) {
    auto parsed = records::json::read_json_document(*previous);
    if (!parsed.ok()) return make_err(".mcp.json is not valid JSON: " + parsed.error().to_string());
    if (!parsed.value().is_object()) return make_err(std::string(".mcp.json is not a JSON object"));
    document = std::move(parsed).value();
  }
  // A missing member is created, but one of the wrong type is refused below, because replacing it
  // would discard what the user wrote.
  if (!document.contains("mcpServers")) document["mcpServers"] = Json::object();
  Json& servers = document["mcpServers"];
  if (!servers.is_object()) return make_err(std::string(".mcp.json has an mcpServers value that is not an object"));
  if (!servers.contains(client_config::kEntryName)) servers[client_config::kEntryName] = Json::object();
  // servers and entry refer into document, so add nothing to document or servers from here on: a
  // container that grows may move its members and leave these references dangling.
  Json& entry = servers[client_config::kEntryName];
  // Has to come before is_own_project_entry, which reads member names.
  if (!entry.is_object()) return make_err(std::string(".mcp.json has a tavelquorn entry that is not an object"));
  // An entry the user wrote runs a program of their choosing; pointing it
  // at ours would silently change what their project starts.
  if (!is_own_project_entry(entry)) {
    return make_err(std::string(".mcp.json has a tavelquorn entry that TavelQuorn did not write (it runs another "
                                "command or has other settings), so it was left alone"));
  }
  // Rewritten on every run, so an entry of a moved installation is pointed at the present program.
  entry["command"] = client_config::display_path(stdio_program);
  // An existing env is kept, and of its variables this step sets only the partition.
  if (!entry.contains("env")) entry["env"] = Json::object();
  if (entry["env"].is_object()) entry["env"][client_config::kPartitionVariable] = name;
  // Without a target, the store setting the entry already has is left alone.
  if (target) client_config::point_entry_at_store(entry, *target);
  return client_config::pretty_json(document) + "\n";
}

Result<std::vector<std::string>, std::string> register_claude_code_sources(const fs::path& store,
                                                                           const fs::path& project,
                                                                           const std::optional<fs::path>& home,
                                                                           const std::string& partition) {
  std::error_code ec;
  // Resolves "." and links to the real folder, since both the id and the memory path are derived
  // from it. A project that does not exist ends here with an error.
  const fs::path canonical = fs::canonical(project, ec);
  if (ec) return make_err(ec.message());
  const std::string name = project_name(canonical);
  std::vector<std::pair<std::string, fs::path>> sources = {{"claude-code-" + name, canonical}};
  if (home) {
    const fs::path memory = claude_code_memory_dir(*home, canonical);
    // A missing memory folder is normal and simply adds no second source.
    if (fs::is_directory(memory, ec)) sources.emplace_back("claude-code-" + name + "-memory", memory);
  }
  std::vector<std::string> ids;
  daemon::ConnectorList registry;
  for (const auto& [id, root] : sources) {
    auto added = daemon::upsert_source_connector(store, id, root, "claude-code", partition, registry);
    // Stops at the first failure and does not undo a source registered before it.
    if (!added.ok()) return make_err(added.error().to_string());
    ids.push_back(id);
  }
  return ids;
}

// Everything that can refuse comes before the write. Once the file is written the project counts
// as bound, so the later steps print their failures but do not fail the command.
Status<std::string> setup_project(const fs::path& store, const std::string& partition) {
  TQ_ASSIGN_OR_RETURN(fs::path program, installed_stdio_program());
  // Relative on purpose: the project is whatever folder the command is run in.
  const fs::path config = ".mcp.json";
  // Only a missing file counts as none: a file that cannot be read, or is
  // not UTF-8, is the user's and is never replaced.
  std::optional<std::string> previous;
  auto read = client_config::read_config_text(config);
  if (read.ok()) {
    if (!base::is_valid_utf8(read.value())) {
      return make_err(std::string("./.mcp.json is not valid UTF-8 text, so it was left alone"));
    }
    previous = std::move(read).value();
  } else if (!read.error().not_found()) {
    return make_err("could not read ./.mcp.json: " + read.error().message());
  }
  const client_config::EntryStore target = client_config::entry_store_for(store);
  // An empty partition name is refused in this call, so the trimmed name used further down is
  // never empty.
  TQ_ASSIGN_OR_RETURN(std::string text, bind_project_partition(previous, program, partition, target));
  // Through the clients' writer: a crash leaves the old file whole, and a
  // linked file is written at its target, so the link and the file it
  // shares stay. A project file gets no backup.
  if (auto written = client_config::write_config_file(config, std::nullopt, text); !written.ok()) {
    return make_err("could not write .mcp.json: " + written.error().message());
  }
  // Recorded for the uninstaller, which takes the entry out again.
  if (auto recorded = daemon::record_project_entry(config); !recorded.ok()) {
    print_error_line("Could not record ./.mcp.json for the uninstaller: " + recorded.error().message());
  }
  // The name as it is bound, blanks typed around it gone: the same name
  // the connectors file the project's sources under.
  const std::string bound(base::trim_unicode_space(partition));
  print_line("Bound this project to partition " + base::debug_quoted(bound) + " in ./.mcp.json");
  print_line(client_config::served_store_sentence(target, client_config::ServedEntries::kProject));
  const std::optional<fs::path> home = platform::home_dir();
  auto ids = register_claude_code_sources(store, ".", home, bound);
  if (ids.ok()) {
    std::string joined;
    for (const std::string& id : ids.value()) joined += (joined.empty() ? "" : ", ") + id;
    print_line("Registered Claude Code sources: " + joined);
  } else {
    // Reported without failing, because the binding in .mcp.json works whether or not the sources
    // were registered.
    print_error_line("Could not register Claude Code sources: " + ids.error());
  }
  return {};
}

}  // namespace tq::admin
