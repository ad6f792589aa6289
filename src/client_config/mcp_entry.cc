/*
 * Reads, adds and repairs this system's server entry in a client's JSON configuration, and words
 * the result for the user. An upsert loads the whole document, changes the entry in memory and
 * writes the file back only when something changed, so each refusal comes before any folder or
 * file is touched. The shape test decides whether an existing entry may be altered at all;
 * pointing it at a store is a separate step, done on a copy. The readers give none for whatever
 * they can't use, while the upsert tells a missing file from a failed read.
 */
#include "client_config/mcp_entry.h"

#include <system_error>

#include "client_config/client_paths.h"
#include "client_config/config_file_write.h"
#include "client_config/file_facts.h"
#include "records/json/json_strict_value.h"
#include "records/json/json_writer.h"

namespace tq::client_config {
namespace {


Json entry_for(const fs::path& stdio_program) {
  Json entry = Json::object();
  entry["command"] = display_path(stdio_program);
  return entry;
}

}  // namespace

std::string display_path(const fs::path& path) { return path.string(); }

std::string pretty_json(const Json& value) {
  records::json::JsonWriter writer(records::json::JsonWriter::Style::kPretty);
  writer.json(value);
  return writer.take();
}

std::optional<Json> read_json_config(const fs::path& config) {
  auto text = read_config_text(config);
  if (!text.ok()) return std::nullopt;
  auto value = records::json::read_json_document(text.value());
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

bool is_recognizable_tavelquorn_entry(const Json& entry) {
  if (!entry.is_object()) return false;
  auto command = entry.find("command");
  if (command == entry.end() || !command->is_string()) return false;
  // With one member, command is the only one, as it was found above; a second member must be env,
  // so an entry with args or any other addition counts as the user's own.
  if (entry.size() == 2) {
    auto env = entry.find("env");
    if (env == entry.end() || !env->is_object() || env->empty()) return false;
    for (auto it = env->begin(); it != env->end(); ++it) {
      if (it.key() != kClientTokenVariable && it.key() != kStoreVariable) return false;
      if (!it->is_string()) return false;
    }
  } else if (entry.size() != 1) {
    return false;
  }
  return is_tavelquorn_stdio_command(command->get_ref<const std::string&>());
}

bool point_entry_at_store(Json& entry, const EntryStore& target) {
  auto env = entry.find("env");
  if (env != entry.end() && !env->is_object()) return false;
  std::optional<std::string> held;
  if (env != entry.end()) {
    if (auto dir = env->find(kStoreVariable); dir != env->end() && dir->is_string()) held = dir->get<std::string>();
  }
  if (target.served_by(held)) return false;
  if (env == entry.end()) env = entry.emplace("env", Json::object()).first;
  // The old token goes even though no new one takes its place. Example: an env with store /a and a
  // token, and /b as the target's variable, keeps only store /b; without a target variable the env
  // ends up empty.
  env->erase(kClientTokenVariable);
  if (const std::optional<std::string> wanted = target.variable()) {
    (*env)[kStoreVariable] = *wanted;
  } else {
    env->erase(kStoreVariable);
  }
  // An empty env would make is_recognizable_tavelquorn_entry reject the entry next time, so it
  // goes as a whole.
  if (env->empty()) entry.erase("env");
  return true;
}

std::optional<std::string> read_entry_env(const fs::path& config, const std::string& name) {
  std::optional<Json> document = read_json_config(config);
  if (!document) return std::nullopt;
  // The name goes into the pointer unescaped, so it must hold no / or ~.
  const Json::json_pointer pointer("/mcpServers/tavelquorn/env/" + name);
  if (!document->contains(pointer)) return std::nullopt;
  const Json& value = document->at(pointer);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

UpsertResult upsert_client_server_entry(const fs::path& config, const fs::path& stdio_program,
                                        const std::optional<EntryStore>& target) {
  std::optional<std::string> previous;
  Json document = Json::object();
  auto read = read_config_text(config);
  if (read.ok()) {
    previous = std::move(read).value();
    // A blank file counts as an empty object, but its text stays in previous for the write.
    if (!is_ascii_blank(*previous)) {
      auto parsed = records::json::read_json_document(*previous);
      if (!parsed.ok() || !parsed.value().is_object()) return UpsertOutcome::kUnreadableExistingConfig;
      document = std::move(parsed).value();
    }
  } else if (!read.error().not_found()) {
    // Only a missing file may start from an empty object; after another read failure, writing
    // could wipe out content nobody saw.
    return make_err(read.error());
  }

  if (!document.contains("mcpServers")) document["mcpServers"] = Json::object();
  Json& servers = document["mcpServers"];
  if (!servers.is_object()) return UpsertOutcome::kUnreadableExistingConfig;

  const bool program_exists = path_exists(stdio_program);
  UpsertOutcome outcome;
  if (auto existing = servers.find(kEntryName); existing != servers.end()) {
    // This outcome also covers an entry of the user's own and a missing program of this install:
    // with nothing valid to point at, the entry stays as it is.
    if (!is_recognizable_tavelquorn_entry(*existing) || !program_exists) return UpsertOutcome::kAlreadyConfigured;
    const bool program_gone = !path_exists(fs::path((*existing)["command"].get<std::string>()));
    // An unstable program path matters here only when it would be written; while the old command
    // still exists, the store can be changed.
    if (program_gone && is_unstable_install_path(stdio_program)) return UpsertOutcome::kUnstableLaunchLocation;
    Json repaired = *existing;
    if (program_gone) repaired["command"] = display_path(stdio_program);
    const bool moved = target && point_entry_at_store(repaired, *target);
    // Leaving here without a write keeps the file's own formatting.
    if (!program_gone && !moved) return UpsertOutcome::kAlreadyConfigured;
    *existing = std::move(repaired);
    outcome = UpsertOutcome::kRepaired;
  } else {
    if (!program_exists) return UpsertOutcome::kTavelquornStdioBinaryMissing;
    if (is_unstable_install_path(stdio_program)) return UpsertOutcome::kUnstableLaunchLocation;
    Json entry = entry_for(stdio_program);
    // A bare entry is already right when the client finds the store by itself; then the call
    // changes nothing.
    if (target) point_entry_at_store(entry, *target);
    servers[kEntryName] = std::move(entry);
    outcome = UpsertOutcome::kRegistered;
  }

  std::error_code ec;
  if (config.has_parent_path()) {
    fs::create_directories(config.parent_path(), ec);
    if (ec) return make_err(base::FileError::from_errno(ec.value(), config.parent_path().string()));
  }
  TQ_TRY(write_config_file(config, previous, pretty_json(document)));
  return outcome;
}

bool config_has_tavelquorn_entry(const fs::path& config) {
  std::optional<Json> document = read_json_config(config);
  if (!document || !document->is_object()) return false;
  auto servers = document->find("mcpServers");
  return servers != document->end() && servers->is_object() && servers->contains(kEntryName);
}

OutcomeSentence describe_upsert_outcome(const UpsertResult& result, const fs::path& path) {
  const std::string shown = display_path(path);
  if (!result.ok()) return {true, "Couldn't update " + shown + ": " + result.error().message()};
  switch (result.value()) {
    case UpsertOutcome::kAlreadyConfigured:
      return {false, "TavelQuorn's MCP server was already in " + shown + "."};
    case UpsertOutcome::kRegistered:
      return {false, "Added TavelQuorn's MCP server to " + shown + "."};
    case UpsertOutcome::kRepaired:
      return {false, "Updated TavelQuorn's MCP server entry in " + shown + " to this install."};
    case UpsertOutcome::kUnreadableExistingConfig:
      return {true, shown + " couldn't be safely read, so it was left untouched - add a \"tavelquorn\" server to it "
                            "yourself."};
    case UpsertOutcome::kTavelquornStdioBinaryMissing:
      return {true, "TavelQuorn's MCP server binary is missing - reinstall TavelQuorn."};
    case UpsertOutcome::kUnstableLaunchLocation:
      return {true,
              "TavelQuorn is running from a temporary location - move it to Applications and relaunch it first."};
  }
  // Reached only for a value outside the enumerators.
  return {true, shown};
}

}  // namespace tq::client_config
