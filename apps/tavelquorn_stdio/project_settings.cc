#include "project_settings.h"

#include <cerrno>

#include "base/text.h"
#include "client_config/toml_document.h"
#include "platform/regular_file.h"

namespace tq::stdio {
namespace {

// Far more than two settings take.
constexpr size_t kSettingsCap = 64 * 1024;

}  // namespace

Result<ProjectHookSettings, std::string> project_hook_settings(const std::filesystem::path& folder) {
  ProjectHookSettings settings;
  if (folder.empty() || !folder.is_absolute()) return settings;
  const std::filesystem::path path = folder / kProjectSettingsName;
  const std::string shown = base::displayable_text(path.string());
  auto read = platform::read_regular_file_capped(path, kSettingsCap);
  if (!read.ok()) {
    if (read.error().code == ENOENT || read.error().code == ENOTDIR) return settings;
    return make_err(shown + " could not be read: " + read.error().message);
  }
  if (read.value().truncated) return make_err(shown + " is too long for a settings file");
  const std::string text(read.value().bytes.begin(), read.value().bytes.end());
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

}  // namespace tq::stdio
