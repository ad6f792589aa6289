#include "project_settings.h"

#include <cerrno>
#include <vector>

#include "base/text.h"
#include "client_config/mcp_entry.h"
#include "client_config/toml_document.h"
#include "daemon_client/mcp_session.h"
#include "platform/own_folder.h"
#include "platform/regular_file.h"

namespace tq::stdio {
namespace {

namespace fs = std::filesystem;
using daemon_client::Json;

// Far more than two settings take.
constexpr size_t kSettingsCap = 64 * 1024;
// A project's MCP configuration lists every server it uses; none is this long.
constexpr size_t kMcpConfigCap = 1024 * 1024;

// "/a/b/" as "/a/b", so that a folder compares equal however it was typed.
fs::path plain_folder(const fs::path& folder) {
  fs::path plain = folder.lexically_normal();
  if (plain.filename().empty() && plain.has_relative_path()) plain = plain.parent_path();
  return plain;
}

// The folders looked in, nearest first: from the start folder up to the
// project's root, the nearest folder that holds `.git` or the home folder,
// whichever comes first (every folder up to the file system's root when
// there is neither), but never one that is not the person's alone: a
// settings file there could be anyone's (a planted /tmp/.tavelquorn.toml),
// so the search stops below it.
std::vector<fs::path> folders_up_to_root(const fs::path& folder, const std::optional<fs::path>& home) {
  const std::optional<fs::path> top = home && home->is_absolute() ? std::optional(plain_folder(*home)) : std::nullopt;
  std::vector<fs::path> folders;
  for (fs::path at = plain_folder(folder);; at = at.parent_path()) {
    if (!platform::folder_of_this_user_alone(at)) break;
    folders.push_back(at);
    std::error_code ec;
    if (at == top || fs::symlink_status(at / ".git", ec).type() != fs::file_type::not_found) break;
    if (!at.has_relative_path()) break;
  }
  return folders;
}

// One of the project's files in a folder: its name as shown, and its text
// when it is there.
struct ProjectFile {
  std::string shown;
  std::optional<std::string> text;
};

Result<ProjectFile, std::string> read_project_file(const fs::path& folder, const char* name, size_t cap) {
  const fs::path path = folder / name;
  ProjectFile file{base::displayable_text(path.string()), std::nullopt};
  auto read = platform::read_regular_file_capped(path, cap);
  if (!read.ok()) {
    if (read.error().code == ENOENT || read.error().code == ENOTDIR) return file;
    return make_err(file.shown + " could not be read: " + read.error().message);
  }
  if (read.value().truncated) return make_err(file.shown + " is too long for a settings file");
  file.text = std::string(read.value().bytes.begin(), read.value().bytes.end());
  return file;
}

struct FileSettings {
  std::optional<bool> hook;
  std::optional<std::string> partition;
};

Result<FileSettings, std::string> settings_of_toml(const std::string& text, const std::string& shown) {
  FileSettings settings;
  const std::optional<toml::table> document = client_config::parse_toml_document(text);
  if (!document) return make_err(shown + " is not valid TOML");
  if (const toml::node* hook = document->get("hook")) {
    if (!hook->is_boolean()) return make_err(shown + ": hook must be true or false");
    settings.hook = *hook->value<bool>();
  }
  if (const toml::node* partition = document->get("partition")) {
    if (!partition->is_string()) return make_err(shown + ": partition must be a partition's name in quotes");
    std::string name(base::trim_unicode_space(*partition->value<std::string>()));
    if (name.empty()) return make_err(shown + ": partition is empty");
    settings.partition = std::move(name);
  }
  return settings;
}

// The partition the project's own entry binds, as tavelquorn_stdio reads
// its environment: a blank value binds none.
Result<std::optional<std::string>, std::string> partition_of_mcp_config(const std::string& text,
                                                                        const std::string& shown) {
  const Json document = Json::parse(text, nullptr, false);
  if (!document.is_object()) return make_err(shown + " is not a JSON object");
  const auto servers = document.find("mcpServers");
  if (servers == document.end()) return std::optional<std::string>();
  if (!servers->is_object()) return make_err(shown + ": mcpServers is not an object");
  const auto entry = servers->find(client_config::kEntryName);
  if (entry == servers->end()) return std::optional<std::string>();
  if (!entry->is_object()) return make_err(shown + ": the tavelquorn entry is not an object");
  const auto env = entry->find("env");
  if (env == entry->end()) return std::optional<std::string>();
  if (!env->is_object()) return make_err(shown + ": the tavelquorn entry's env is not an object");
  const auto partition = env->find(client_config::kPartitionVariable);
  if (partition == env->end()) return std::optional<std::string>();
  if (!partition->is_string()) {
    return make_err(shown + ": " + client_config::kPartitionVariable + " must be a partition's name in quotes");
  }
  std::string name(base::trim_unicode_space(partition->get<std::string>()));
  if (name.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(name));
}

}  // namespace

Result<ProjectHookSettings, std::string> project_hook_settings(const fs::path& folder,
                                                               const std::optional<fs::path>& home) {
  ProjectHookSettings settings;
  if (folder.empty() || !folder.is_absolute()) return settings;
  // Each kind counts from its nearest file; the partition from the first
  // file that names one.
  bool settings_found = false;
  bool mcp_config_found = false;
  for (const fs::path& at : folders_up_to_root(folder, home)) {
    if (!settings_found) {
      TQ_ASSIGN_OR_RETURN(ProjectFile file, read_project_file(at, kProjectSettingsName, kSettingsCap));
      if (file.text) {
        settings_found = true;
        TQ_ASSIGN_OR_RETURN(FileSettings found, settings_of_toml(*file.text, file.shown));
        if (found.hook) settings.hook = *found.hook;
        if (!settings.partition) settings.partition = std::move(found.partition);
      }
    }
    if (!mcp_config_found) {
      TQ_ASSIGN_OR_RETURN(ProjectFile file, read_project_file(at, kProjectMcpConfigName, kMcpConfigCap));
      if (file.text) {
        mcp_config_found = true;
        TQ_ASSIGN_OR_RETURN(std::optional<std::string> bound, partition_of_mcp_config(*file.text, file.shown));
        if (!settings.partition) settings.partition = std::move(bound);
      }
    }
    if (settings_found && mcp_config_found) break;
  }
  return settings;
}

}  // namespace tq::stdio
