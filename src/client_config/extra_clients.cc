/*
 * Finds where five AI clients keep their configuration, reads this system's entry out of those
 * files and writes it into the clients that are present. For the JSON clients one list of
 * candidate files, built from the home folder and the environment, drives detection, state and
 * setup alike, so a location added there reaches all three. Codex takes a separate path through
 * its own functions, and the readers choose between TOML and JSON by the file's extension, not by
 * the client.
 */
#include "client_config/extra_clients.h"

#include <array>
#include <system_error>

#include "base/text.h"
#include "client_config/codex_config.h"
#include "client_config/config_file_write.h"
#include "client_config/file_facts.h"

namespace tq::client_config {
namespace {

constexpr std::array<std::string_view, 5> kClineEditors = {"Code", "Code - Insiders", "VSCodium", "Cursor",
                                                            "Windsurf"};

// Only the last extension counts: config.TOML gives true, while a file named just .toml has no
// extension and gives false.
bool is_toml_file(const fs::path& config) { return base::ascii_lower(config.extension().string()) == ".toml"; }

std::optional<CodexEntry> codex_entry_in_file(const fs::path& config) {
  auto text = read_config_text(config);
  if (!text.ok()) return std::nullopt;
  auto entry = read_codex_entry(text.value());
  if (!entry) return std::nullopt;
  // The result can also hold something other than an entry, which counts as none here; the entry
  // is copied out because found points into a local.
  const CodexEntry* found = std::get_if<CodexEntry>(&*entry);
  if (found == nullptr) return std::nullopt;
  return *found;
}

bool target_present(const ExtraClientTarget& target) {
  // A dangling link counts as present, since entry_exists doesn't follow links.
  if (entry_exists(target.config)) return true;
  for (const fs::path& marker : target.markers) {
    if (entry_exists(marker)) return true;
  }
  return false;
}

}  // namespace

bool is_extra_client(ClientId kind) {
  return kind == ClientId::kDevinDesktop || kind == ClientId::kCline || kind == ClientId::kGeminiCli ||
         kind == ClientId::kCodex || kind == ClientId::kAntigravity;
}

ExtraClientContext extra_client_context(const ClientPaths& paths) {
  return ExtraClientContext{paths.home, paths.stdio_program, paths.extra_client_env, paths.entry_store};
}

std::vector<ExtraClientTarget> extra_client_targets(ClientId kind, const ExtraClientContext& context) {
  const fs::path& home = context.home;
  std::vector<ExtraClientTarget> targets;
  switch (kind) {
    case ClientId::kDevinDesktop: {
      const fs::path windsurf = home / ".codeium" / "windsurf";
      targets.push_back({windsurf / "mcp_config.json", {windsurf}});
      // Without markers this target is present only once the file itself exists, so setup passes
      // it over until then.
      targets.push_back({context.env.app_data / "devin" / "mcp_config.json", {}});
      break;
    }
    case ClientId::kCline: {
      const fs::path settings = home / ".cline" / "data" / "settings";
      // The environment's path replaces the file alone; the marker stays, so an existing settings
      // folder makes the overriding file a target even before it exists.
      targets.push_back(
          {context.env.cline_settings ? *context.env.cline_settings : settings / "cline_mcp_settings.json", {settings}});
      for (std::string_view editor : kClineEditors) {
        const fs::path extension =
            context.env.app_data / std::string(editor) / "User" / "globalStorage" / kClineExtensionId;
        targets.push_back({extension / "settings" / "cline_mcp_settings.json", {extension}});
      }
      break;
    }
    case ClientId::kGeminiCli:
      targets.push_back({home / ".gemini" / "settings.json", {}});
      break;
    case ClientId::kAntigravity:
      targets.push_back({home / ".gemini" / "config" / "mcp_config.json", {home / ".gemini" / "antigravity"}});
      break;
    // Other kinds get an empty list, from which extra_client_state makes NotDetected and
    // setup_extra_client an empty result.
    default:
      break;
  }
  return targets;
}

std::vector<fs::path> extra_client_config_files(ClientId kind, const ExtraClientContext& context) {
  if (kind == ClientId::kCodex) return {codex_config_path(context)};
  std::vector<fs::path> files;
  for (const ExtraClientTarget& target : extra_client_targets(kind, context)) files.push_back(target.config);
  return files;
}

std::optional<std::string> entry_command_in_file(const fs::path& config) {
  if (is_toml_file(config)) {
    const std::optional<CodexEntry> found = codex_entry_in_file(config);
    return found ? found->command : std::nullopt;
  }
  std::optional<Json> document = read_json_config(config);
  const Json::json_pointer pointer("/mcpServers/tavelquorn/command");
  // The contains test comes first because at throws on a path that isn't there.
  if (!document || !document->is_object() || !document->contains(pointer)) return std::nullopt;
  const Json& command = document->at(pointer);
  if (!command.is_string()) return std::nullopt;
  return command.get<std::string>();
}

std::optional<std::string> entry_store_in_file(const fs::path& config) {
  if (is_toml_file(config)) {
    const std::optional<CodexEntry> found = codex_entry_in_file(config);
    return found ? found->store : std::nullopt;
  }
  return read_entry_env(config, kStoreVariable);
}

std::optional<fs::path> other_store_served_in(const fs::path& config, const EntryStore& target) {
  // A file without an entry must leave here: with held empty it would otherwise look like an entry
  // that relies on the client's default store.
  if (!entry_command_in_file(config)) return std::nullopt;
  const std::optional<std::string> held = entry_store_in_file(config);
  if (target.served_by(held)) return std::nullopt;
  return held ? fs::path(*held) : target.client_default;
}

ClientSetupState extra_client_state(ClientId kind, const ExtraClientContext& context) {
  if (kind == ClientId::kCodex) return codex_entry_state(context);
  const std::vector<ExtraClientTarget> targets = extra_client_targets(kind, context);
  // Two passes, so an entry in a later file wins over an earlier file that is merely present.
  for (const ExtraClientTarget& target : targets) {
    if (config_has_tavelquorn_entry(target.config)) return ClientSetupState::kSetUp;
  }
  for (const ExtraClientTarget& target : targets) {
    if (target_present(target)) return ClientSetupState::kDetected;
  }
  return ClientSetupState::kNotDetected;
}

Result<ClientSetupList, base::FileError> setup_extra_client(ClientId kind, const ExtraClientContext& context) {
  ClientSetupList written;
  if (kind == ClientId::kCodex) {
    TQ_ASSIGN_OR_RETURN(const std::optional<UpsertOutcome> outcome, setup_codex(context));
    if (outcome) written.emplace_back(codex_config_path(context), *outcome);
    return written;
  }
  for (const ExtraClientTarget& target : extra_client_targets(kind, context)) {
    // Absent targets are skipped before the write, because upsert_client_server_entry would create
    // the file and its folders.
    if (!target_present(target)) continue;
    TQ_ASSIGN_OR_RETURN(const UpsertOutcome outcome,
                        upsert_client_server_entry(target.config, context.program, context.entry_store));
    written.emplace_back(target.config, outcome);
  }
  return written;
}

}  // namespace tq::client_config
