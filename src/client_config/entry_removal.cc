#include "client_config/entry_removal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "client_config/client_paths.h"
#include "client_config/codex_config.h"
#include "client_config/config_file_write.h"
#include "client_config/file_facts.h"
#include "client_config/mcp_entry.h"
#include "client_config/toml_document.h"
#include "records/json/json_strict_value.h"

namespace tq::client_config {
namespace {

// Splits `text` into lines that keep their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const size_t stop = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, stop - start));
    start = stop;
  }
  return lines;
}

// The first and last line (1-based) that the entry's table takes: its
// header or key, its keys and their values, those of its `env` table too,
// which may have a header of its own.
std::pair<toml::source_index, toml::source_index> entry_lines(const toml::node& entry) {
  toml::source_index first = entry.source().begin.line;
  toml::source_index last = entry.source().end.line;
  for (auto&& [key, value] : *entry.as_table()) {
    first = std::min({first, key.source().begin.line, value.source().begin.line});
    last = std::max({last, key.source().end.line, value.source().end.line});
    if (value.is_table()) {
      const auto [nested_first, nested_last] = entry_lines(value);
      first = std::min(first, nested_first);
      last = std::max(last, nested_last);
    }
  }
  return {first, last};
}

bool is_codex_form(const fs::path& config) { return base::ascii_lower(config.extension().string()) == ".toml"; }

// Removes a file that held only this system's entry, with a backup that
// holds only that entry too. A file with a backup of the person's own text
// was theirs before setup came and stays; so does a link, which shares a
// file with something else. False when the file stays.
Result<bool, base::FileError> remove_own_file(const fs::path& config) {
  struct stat st {};
  if (::lstat(config.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const fs::path backup = backup_path_for(config);
  auto backed_up = read_config_text(backup);
  if (backed_up.ok()) {
    if (!holds_only_own_entry(config, backed_up.value())) return false;
    if (::unlink(backup.c_str()) != 0) return make_err(base::FileError::from_errno(errno, backup.string()));
  } else if (!backed_up.error().not_found()) {
    return false;
  }
  if (::unlink(config.c_str()) != 0) return make_err(base::FileError::from_errno(errno, config.string()));
  base::fsync_dir(config.has_parent_path() ? config.parent_path() : fs::path("."));
  return true;
}

// Whether a removal keeps the one-shot backup of the text it replaces. A
// client's own file gets one, as every write to it does; a project's file
// is the person's repository, where setup left none and where a new file
// holding the entry just taken out would be one more thing to clean up.
enum class Backup { kKeep, kNone };

RemovalResult apply(const fs::path& config, std::optional<std::string> previous, RemovalEdit edit, Backup backup) {
  if (!edit.new_text) return edit.outcome;
  if (edit.nothing_else_left) {
    TQ_ASSIGN_OR_RETURN(const bool removed, remove_own_file(config));
    if (removed) return EntryRemoval::kRemoved;
  }
  if (backup == Backup::kNone) previous.reset();
  TQ_TRY(write_config_file(config, previous, *edit.new_text));
  return EntryRemoval::kRemoved;
}

RemovalResult remove_with(const fs::path& config, RemovalEdit (*plan)(std::string_view), Backup backup) {
  auto read = read_config_text(config);
  if (!read.ok()) {
    if (read.error().not_found()) return EntryRemoval::kNoFile;
    return make_err(read.error());
  }
  std::string previous = std::move(read).value();
  RemovalEdit edit = plan(previous);
  return apply(config, std::move(previous), std::move(edit), backup);
}

int precedence(EntryRemoval outcome) {
  switch (outcome) {
    case EntryRemoval::kRemoved: return 0;
    case EntryRemoval::kForeignShape: return 1;
    case EntryRemoval::kUnreadable: return 2;
    case EntryRemoval::kNoEntry: return 3;
    case EntryRemoval::kNoFile: return 4;
  }
  return 4;
}

// The entry `setup project` writes into a project's .mcp.json: the stdio
// program, with the project's partition and perhaps the data folder and a
// client token in `env`, nothing else.
bool is_project_entry_shape(const Json& entry) {
  if (!entry.is_object()) return false;
  auto command = entry.find("command");
  if (command == entry.end() || !command->is_string()) return false;
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    if (it.key() != "command" && it.key() != "env") return false;
  }
  if (auto env = entry.find("env"); env != entry.end()) {
    if (!env->is_object()) return false;
    for (auto it = env->begin(); it != env->end(); ++it) {
      if (it.key() != kPartitionVariable && it.key() != kClientTokenVariable && it.key() != kStoreVariable) {
        return false;
      }
      if (!it->is_string()) return false;
    }
  }
  return is_tavelquorn_stdio_command(command->get_ref<const std::string&>());
}

RemovalEdit plan_json_removal_of(std::string_view text, bool (*own_shape)(const Json&)) {
  if (is_ascii_blank(text)) return {EntryRemoval::kNoEntry, std::nullopt};
  auto parsed = records::json::read_json_document(text);
  if (!parsed.ok() || !parsed.value().is_object()) return {EntryRemoval::kUnreadable, std::nullopt};
  Json document = std::move(parsed).value();
  auto servers = document.find("mcpServers");
  if (servers == document.end()) return {EntryRemoval::kNoEntry, std::nullopt};
  if (!servers->is_object()) return {EntryRemoval::kUnreadable, std::nullopt};
  auto entry = servers->find(kEntryName);
  if (entry == servers->end()) return {EntryRemoval::kNoEntry, std::nullopt};
  if (!own_shape(*entry)) return {EntryRemoval::kForeignShape, std::nullopt};

  // Swap removal: the last server takes the entry's place.
  Json kept = Json::object();
  const auto last = std::prev(servers->end());
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    if (it == last) break;
    if (it.key() == kEntryName) {
      kept[last.key()] = *last;
    } else {
      kept[it.key()] = *it;
    }
  }
  *servers = std::move(kept);
  const bool nothing_else_left = document.size() == 1 && servers->empty();
  return {EntryRemoval::kRemoved, pretty_json(document), nothing_else_left};
}

RemovalEdit plan_project_removal(std::string_view text) { return plan_json_removal_of(text, is_project_entry_shape); }

}  // namespace

RemovalEdit plan_json_removal(std::string_view text) {
  return plan_json_removal_of(text, is_recognizable_tavelquorn_entry);
}

RemovalEdit plan_codex_removal(std::string_view text) {
  if (is_ascii_blank(text)) return {EntryRemoval::kNoEntry, std::nullopt};
  std::optional<toml::table> document = parse_toml_document(text);
  if (!document) return {EntryRemoval::kUnreadable, std::nullopt};
  toml::node* servers = document->get("mcp_servers");
  if (servers == nullptr) return {EntryRemoval::kNoEntry, std::nullopt};
  if (!servers->is_table() || servers->as_table()->is_inline()) return {EntryRemoval::kUnreadable, std::nullopt};
  const toml::node* entry = servers->as_table()->get(kEntryName);
  if (entry == nullptr || !entry->is_table()) return {EntryRemoval::kNoEntry, std::nullopt};
  const auto found = read_codex_entry(text);
  const CodexEntry* shape = found ? std::get_if<CodexEntry>(&*found) : nullptr;
  if (shape == nullptr || !shape->recognizable) return {EntryRemoval::kForeignShape, std::nullopt};

  const auto [first, last] = entry_lines(*entry);
  const std::vector<std::string_view> lines = lines_of(text);
  if (first < 1 || last > lines.size() || first > last) return {EntryRemoval::kUnreadable, std::nullopt};
  size_t cut_from = first - 1;
  // The blank line that setup puts before the table it appends goes too.
  if (cut_from > 0 && is_ascii_blank(lines[cut_from - 1])) --cut_from;
  std::string edited;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i >= cut_from && i < last) continue;
    edited.append(lines[i]);
  }

  // Whatever else shared those lines would be lost: the cut must give
  // exactly the old document without the entry.
  std::optional<toml::table> reread = parse_toml_document(edited);
  servers->as_table()->erase(kEntryName);
  // A servers table that only the entry's header made ("[mcp_servers.
  // tavelquorn]", as setup writes it) goes with the entry's lines.
  if (reread && servers->as_table()->empty() && !reread->contains("mcp_servers")) document->erase("mcp_servers");
  if (!reread || *reread != *document) return {EntryRemoval::kUnreadable, std::nullopt};
  const bool nothing_else_left = is_ascii_blank(edited);
  return {EntryRemoval::kRemoved, std::move(edited), nothing_else_left};
}

bool holds_only_own_entry(const fs::path& config, std::string_view text) {
  const RemovalEdit edit = is_codex_form(config) ? plan_codex_removal(text) : plan_json_removal(text);
  return edit.outcome == EntryRemoval::kRemoved && edit.nothing_else_left;
}

RemovalResult remove_client_server_entry(const fs::path& config) {
  return remove_with(config, plan_json_removal, Backup::kKeep);
}

RemovalResult remove_codex_entry(const fs::path& config) { return remove_with(config, plan_codex_removal, Backup::kKeep); }

RemovalResult remove_project_entry(const fs::path& config) {
  return remove_with(config, plan_project_removal, Backup::kNone);
}

RemovalResult remove_extra_client_entry(const fs::path& config) {
  if (is_codex_form(config)) return remove_codex_entry(config);
  return remove_client_server_entry(config);
}

ClaudeDesktopRemoval remove_claude_desktop_entries(const std::vector<fs::path>& candidates) {
  ClaudeDesktopRemoval removal;
  for (const fs::path& candidate : candidates) {
    RemovalResult result = remove_client_server_entry(candidate);
    if (!result.ok()) {
      removal.failures.emplace_back(candidate, result.error());
      continue;
    }
    if (precedence(result.value()) < precedence(removal.combined)) removal.combined = result.value();
  }
  return removal;
}

bool command_lies_inside(const std::string& command, const fs::path& bundle) {
  const fs::path program(command);
  auto part = program.begin();
  for (const fs::path& bundle_part : bundle) {
    if (bundle_part.empty()) continue;  // a trailing separator
    while (part != program.end() && part->empty()) ++part;
    if (part == program.end() || *part != bundle_part) return false;
    ++part;
  }
  return true;
}

}  // namespace tq::client_config
