#include "repair.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "client_config/client_paths.h"
#include "client_config/client_tokens.h"
#include "client_config/config_file_write.h"
#include "client_config/file_facts.h"
#include "client_config/mcp_entry.h"
#include "output.h"
#include "records/json/json_strict_value.h"
#include "secret_mask.h"
#include "status_report.h"

namespace tq::admin {
namespace {

using client_config::ClientId;
using client_config::Json;

struct RepairContext {
  fs::path stdio_program;
  std::vector<RepairableConfig> configs;
};

Result<RepairContext, std::string> repair_context() {
  TQ_ASSIGN_OR_RETURN(fs::path program, sibling_program_path("tavelquorn_stdio"));
  auto paths = client_config::ClientPaths::discover(program, client_config::ClientEnv::from_process());
  if (!paths) return make_err(std::string("couldn't resolve a home directory in this shell"));
  std::vector<std::pair<ClientId, fs::path>> candidates;
  for (const fs::path& config : paths->claude_desktop_configs) candidates.emplace_back(ClientId::kClaudeDesktop, config);
  candidates.emplace_back(ClientId::kCursor, paths->cursor_mcp_json());
  RepairContext context{program, {}};
  for (const auto& [client, config] : candidates) {
    const fs::path backup = client_config::config_backup_path(config);
    if (client_config::is_plain_file(backup)) context.configs.push_back({client, config, backup});
  }
  return context;
}

Result<RepairableConfig, std::string> find_repairable_config(const std::vector<RepairableConfig>& configs,
                                                             ClientId client) {
  for (const RepairableConfig& config : configs) {
    if (config.client == client) return config;
  }
  return make_err(std::string(client_config::client_display_name(client)) +
                  " has no backup to repair from yet; TavelQuorn hasn't written to its config on this machine (or it "
                  "was set up before this feature existed)");
}

// What makes a backup unfit to restore, if anything. A backup holds JSON
// text the writers read as such before they kept it, and is never blank (a
// blank file gets none): an empty backup is what a failed write left (a
// full disk), one that does not parse was cut short. Writing either over
// the configuration would wipe the person's settings.
std::optional<std::string> backup_flaw(const std::string& backup) {
  if (client_config::is_ascii_blank(backup)) {
    return std::string("is empty (a write that failed left it, and it holds none of the settings)");
  }
  if (!records::json::read_json_document(backup).ok()) {
    return std::string("isn't whole (it doesn't read as JSON; it may have been cut short when it was written)");
  }
  return std::nullopt;
}

Result<std::string, std::string> read_bytes(const fs::path& path) {
  auto bytes = client_config::read_config_text(path);
  if (!bytes.ok()) return make_err("couldn't read " + path.string() + ": " + bytes.error().message());
  return std::move(bytes).value();
}

// Both files' bytes, the current one first.
Result<std::pair<std::string, std::string>, std::string> read_pair(const RepairableConfig& config) {
  TQ_ASSIGN_OR_RETURN(std::string current, read_bytes(config.config_path));
  TQ_ASSIGN_OR_RETURN(std::string backup, read_bytes(config.backup_path));
  return std::make_pair(std::move(current), std::move(backup));
}

Result<std::string, std::string> diff_config_backup(const RepairableConfig& config) {
  TQ_ASSIGN_OR_RETURN(auto files, read_pair(config));
  const auto& [current, backup] = files;
  if (current == backup) return std::string("(no difference - the current file already matches its backup)");
  if (const std::optional<std::string> flaw = backup_flaw(backup)) {
    return "(the backup " + config.backup_path.string() + " " + *flaw + "; `repair restore` will not use it)";
  }
  auto current_lines = masked_json_lines(current);
  auto backup_lines = masked_json_lines(backup);
  if (!current_lines || !backup_lines) {
    return "(the current file or its backup isn't valid JSON, so a masked diff can't be shown safely - they do "
           "differ; restoring will replace the current " +
           std::to_string(current.size()) + " bytes with the backup's " + std::to_string(backup.size()) + " bytes)";
  }
  std::string listing = backup_line_diff(*current_lines, *backup_lines);
  if (listing.empty()) {
    return std::string("(only secret-shaped values differ here, and those are masked on both sides, so there is "
                       "nothing safe to show - the files are otherwise identical)");
  }
  return listing;
}

Result<ClientId, std::string> repair_target(const std::string& client) {
  // The command line let only these two through.
  return client == "cursor" ? ClientId::kCursor : ClientId::kClaudeDesktop;
}

}  // namespace

Status<std::string> repair_list(bool json) {
  TQ_ASSIGN_OR_RETURN(RepairContext context, repair_context());
  if (json) {
    Json list = Json::array();
    for (const RepairableConfig& config : context.configs) {
      auto files = read_pair(config);
      Json entry = Json::object();
      entry["client"] = std::string(client_config::client_id_text(config.client));
      entry["config_path"] = config.config_path.string();
      entry["backup_path"] = config.backup_path.string();
      entry["differs_from_backup"] = files.ok() ? Json(files.value().first != files.value().second) : Json(nullptr);
      list.push_back(std::move(entry));
    }
    print_json(list);
    return {};
  }
  if (context.configs.empty()) {
    print_line("No repairable configs on this machine; nothing has a .bak-original yet (either no client is set up, "
               "or none has ever been written to by this app).");
    return {};
  }
  for (const RepairableConfig& config : context.configs) {
    auto files = read_pair(config);
    const char* state = !files.ok() ? "couldn't compare (a read error; see `repair diff` for the reason)"
                        : files.value().first == files.value().second
                            ? "matches its backup; nothing to restore"
                            : "differs from its backup; `repair diff` to see what changed";
    print_line(std::string(client_config::client_display_name(config.client)) + " (" + config.config_path.string() +
               "): " + state);
  }
  return {};
}

Status<std::string> repair_diff(const std::string& client) {
  TQ_ASSIGN_OR_RETURN(RepairContext context, repair_context());
  TQ_ASSIGN_OR_RETURN(ClientId id, repair_target(client));
  TQ_ASSIGN_OR_RETURN(RepairableConfig config, find_repairable_config(context.configs, id));
  TQ_ASSIGN_OR_RETURN(std::string text, diff_config_backup(config));
  std::fputs((std::string(client_config::client_display_name(id)) + "; " + config.config_path.string() + "\n\n").c_str(),
             stdout);
  std::fputs(text.c_str(), stdout);
  return {};
}

Status<std::string> repair_restore(const std::string& client, bool full) {
  TQ_ASSIGN_OR_RETURN(RepairContext context, repair_context());
  TQ_ASSIGN_OR_RETURN(ClientId id, repair_target(client));
  TQ_ASSIGN_OR_RETURN(RepairableConfig config, find_repairable_config(context.configs, id));
  TQ_ASSIGN_OR_RETURN(std::string backup, read_bytes(config.backup_path));
  const std::string shown = config.config_path.string();
  if (const std::optional<std::string> flaw = backup_flaw(backup)) {
    return make_err("the backup " + config.backup_path.string() + " " + *flaw + ", so nothing was restored and " +
                    shown + " was left as it is");
  }
  // The entry re-added on top of the backup must keep the data folder it
  // served and the client token that folder's daemon knows this client by,
  // or with tokens required it is refused.
  const std::optional<std::string> token =
      full ? std::nullopt : client_config::read_entry_env(config.config_path, client_config::kClientTokenVariable);
  std::optional<client_config::EntryStore> served;
  if (auto store = client_config::read_entry_env(config.config_path, client_config::kStoreVariable); store && !full) {
    served = client_config::entry_store_for(*store);
  }
  // No previous text: the backup that stands is the one from before this
  // system's first write, and it must not be replaced by a later state.
  if (auto written = client_config::write_config_file(config.config_path, std::nullopt, backup); !written.ok()) {
    return make_err("couldn't replace " + shown + " with the restored version: " + written.error().message());
  }
  const std::string name(client_config::client_display_name(id));
  if (full) {
    print_line("Restored " + name + " (" + shown + ") from its backup; full restore, TavelQuorn's own entry is gone "
               "until setup is re-run.");
    return {};
  }
  auto upserted = client_config::upsert_client_server_entry(config.config_path, context.stdio_program, served);
  if (!upserted.ok()) {
    return make_err("restored " + shown + ", but couldn't re-add TavelQuorn's own entry: " +
                    upserted.error().message());
  }
  switch (upserted.value()) {
    case client_config::UpsertOutcome::kAlreadyConfigured:
    case client_config::UpsertOutcome::kRegistered:
    case client_config::UpsertOutcome::kRepaired:
      break;
    default:
      // The file holds the backup's content and no entry of ours: saying
      // it was re-added would leave the client without the memory unseen.
      return make_err("restored " + shown + " from its backup, but TavelQuorn's own entry was not re-added: " +
                      client_config::describe_upsert_outcome(upserted, config.config_path).text);
  }
  if (token) {
    auto put_back =
        client_config::write_token_env(config.config_path, client_config::kClientTokenVariable, *token, served);
    const bool kept = put_back.ok() && (put_back.value() == client_config::TokenWriteOutcome::kWritten ||
                                        put_back.value() == client_config::TokenWriteOutcome::kUnchanged);
    if (!kept) {
      return make_err("restored " + shown + " from its backup and re-added TavelQuorn's own entry, but not its client "
                      "token; run \"tavelquorn_admin setup tokens\" to give it one");
    }
  }
  print_line("Restored " + name + " (" + shown + ") from its backup, and re-added TavelQuorn's own entry.");
  return {};
}

}  // namespace tq::admin
