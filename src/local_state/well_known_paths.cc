/*
 * Resolves folders, model files and a timeout from the environment, the client configuration and
 * built-in places. Model settings go through resolve_setting_path, while shell_data_dir and
 * client_data_dir share data_dir_without_variable; both routes read the configuration through
 * env_from_client_config_text. Several folders derive from one another: without an account
 * variable, moving user_state_dir moves the account and studio folders, and moving
 * shell_default_data_dir moves the models folder. No state is kept between calls, so two calls can
 * differ when the environment or a file changes between them.
 */
#include "local_state/well_known_paths.h"

#include <system_error>

#include "base/atomic_file.h"
#include "base/settings.h"
#include "base/text.h"
#include "local_state/model_note.h"
#include "platform/identity.h"
#include "platform/user_folders.h"
#include "records/json/json_read.h"

namespace tq::daemon {
namespace {

constexpr std::string_view kClientConfigServer = "tavelquorn";

fs::path claude_config_in(const fs::path& app_data) { return app_data / "Claude" / "claude_desktop_config.json"; }

// A missing file, a folder or an error gives false. A link to a regular file gives true, because
// is_regular_file follows links.
bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

// The variable, then the client configuration's value, then the default.
std::optional<ResolvedPath> resolve_setting_path(std::string_view name,
                                                 const std::optional<fs::path>& fallback) {
  // The caller has already looked up the fallback on disk, but a path from the variable or the
  // configuration is returned without checking that it exists. A wrong setting is therefore not
  // replaced by the default.
  if (auto set = base::env_bytes_now(name)) return ResolvedPath{fs::path(*set), PathSource::kEnvironment};
  if (auto configured = env_from_client_config(name))
    return ResolvedPath{fs::path(*configured), PathSource::kClientConfig};
  if (fallback) return ResolvedPath{*fallback, PathSource::kDefault};
  return std::nullopt;
}

std::optional<fs::path> path_of(const std::optional<ResolvedPath>& resolved) {
  if (!resolved) return std::nullopt;
  return resolved->path;
}

std::optional<fs::path> data_folder_in(const std::optional<fs::path>& local_app_data) {
  if (!local_app_data) return std::nullopt;
  return *local_app_data / "TavelQuorn" / "data";
}

// data_dir's steps after the variable, for the configuration and local
// data folders of one environment.
fs::path data_dir_without_variable(const std::optional<fs::path>& app_data,
                                   const std::optional<fs::path>& local_app_data) {
  // A configuration that is missing, unreadable or without the entry is no error here; the search
  // moves on to the local data folder and ends at a path relative to the working directory.
  if (app_data) {
    if (auto text = base::read_file(claude_config_in(*app_data)); text.ok()) {
      if (auto configured = env_from_client_config_text(text.value(), "TAVELQUORN_DIR")) return fs::path(*configured);
    }
  }
  if (auto fallback = data_folder_in(local_app_data)) return *fallback;
  return fs::path(".tavelquorn-data");
}

std::optional<fs::path> default_shipped_file(std::string_view name) {
  const std::optional<fs::path> folder = program_folder();
  if (!folder) return std::nullopt;
  return default_model_file(*folder, name);
}

}  // namespace

bool path_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto q = folder.begin(); q != folder.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator
    // `path` ended first or the components differ: /a is not within /a/b, because "b" is still
    // unmatched when /a runs out.
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

fs::path real_path(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return path.lexically_normal();
  // The path is made absolute first because weakly_canonical can return a relative path when its
  // first component does not exist. With /data linked to /mnt/d, /data/new/store becomes
  // /mnt/d/new/store even before "new" exists.
  const fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

std::optional<fs::path> program_folder() {
  auto exe = platform::current_program_path();
  if (!exe.ok()) return std::nullopt;
  std::error_code ec;
  // Links are followed so that a program started through a link gets the folder of the real file,
  // beside which the shipped models are looked for. If that fails, the path is used as the system
  // reported it.
  fs::path resolved = fs::canonical(exe.value(), ec);
  if (ec) resolved = exe.value();
  if (!resolved.has_parent_path()) return std::nullopt;
  return resolved.parent_path();
}

std::optional<fs::path> installed_program_folder() {
  std::optional<fs::path> home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "lib" / "tavelquorn";
}

fs::path shell_data_dir() {
  if (auto set = base::env_bytes_now("TAVELQUORN_DIR")) return fs::path(*set);
  return data_dir_without_variable(platform::app_data_dir(), platform::local_app_data_dir());
}

// The process's own TAVELQUORN_DIR is not read here, but one set in the client configuration still
// counts, because data_dir_without_variable looks there first.
fs::path client_data_dir() {
  return data_dir_without_variable(platform::home_app_data_dir(), platform::home_local_app_data_dir());
}

std::optional<fs::path> client_default_data_dir() {
  std::optional<fs::path> folder = user_state_dir();
  if (!folder) return std::nullopt;
  return *folder / "data";
}

std::optional<fs::path> shell_default_data_dir() { return data_folder_in(platform::local_app_data_dir()); }

std::optional<fs::path> user_state_dir() {
  std::optional<fs::path> local = platform::home_local_app_data_dir();
  if (!local) return std::nullopt;
  return *local / "TavelQuorn";
}

fs::path account_dir() {
  if (auto set = base::env_bytes_now("TAVELQUORN_ACCOUNT_DIR")) return fs::path(*set);
  if (auto folder = user_state_dir()) return *folder / "account";
  return fs::path(".tavelquorn-account");
}

fs::path studio_dir() {
  const fs::path account = account_dir();
  // /home/a/.local/share/TavelQuorn/account gives /home/a/.local/share/TavelQuorn/studio. A bare
  // root such as / has nothing beside it and takes the fallback name.
  if (account.has_relative_path() && account.parent_path() != account) return account.parent_path() / "studio";
  return ".tavelquorn-studio";
}

std::optional<fs::path> models_dir() {
  // TAVELQUORN_DIR does not move this folder, because shell_default_data_dir ignores it:
  // /home/a/.local/share/TavelQuorn/data gives /home/a/.local/share/TavelQuorn/models.
  std::optional<fs::path> data = shell_default_data_dir();
  if (!data || !data->has_parent_path()) return std::nullopt;
  return data->parent_path() / "models";
}

std::optional<fs::path> default_model_file(const fs::path& folder, std::string_view name) {
  // A program in /Apps/TavelQuorn.app/Contents/MacOS looks in
  // /Apps/TavelQuorn.app/Contents/Resources. The ".." is removed as text, without following links.
  const fs::path bundled = (folder / ".." / "Resources" / std::string(name)).lexically_normal();
  if (regular_file_at(bundled)) return bundled;
  const fs::path beside = folder / std::string(name);
  if (regular_file_at(beside)) return beside;
  return std::nullopt;
}

std::optional<fs::path> default_model_path() { return default_shipped_file("model.gguf"); }

std::vector<fs::path> model_search_folders(const fs::path& given, const fs::path& store_dir) {
  std::vector<fs::path> folders;
  // A linked model file's neighbours are those of the file it names (the
  // install links model.gguf to a model kept elsewhere), not of the link.
  const auto add_folders_of = [&](const fs::path& model) {
    // The link's own folder goes first: /p/model.gguf linked to /m/x.gguf adds /p, then /m. A
    // model that does not resolve adds just its own folder, and a target in the same folder is not
    // added again.
    folders.push_back(model.parent_path());
    std::error_code ec;
    const fs::path target = fs::canonical(model, ec);
    if (!ec && target.parent_path() != model.parent_path()) folders.push_back(target.parent_path());
  };
  // Duplicates between these steps are kept: when `given` is also the configured model, its folder
  // is listed twice.
  add_folders_of(given);
  if (std::optional<fs::path> configured = model_path()) add_folders_of(*configured);
  if (std::optional<fs::path> models = models_dir()) folders.push_back(*models);
  if (std::optional<fs::path> shipped = default_model_path()) add_folders_of(*shipped);
  for (fs::path& noted : noted_model_folders(store_dir)) folders.push_back(std::move(noted));
  return folders;
}

std::optional<ResolvedPath> resolve_model_path() {
  return resolve_setting_path("TAVELQUORN_MODEL_PATH", default_model_path());
}
std::optional<fs::path> model_path() { return path_of(resolve_model_path()); }

std::optional<ResolvedPath> resolve_ranker_model_path() {
  return resolve_setting_path("TAVELQUORN_RANKER_MODEL_PATH", default_shipped_file("ranker.json.gz"));
}
std::optional<fs::path> ranker_model_path() { return path_of(resolve_ranker_model_path()); }

std::optional<ResolvedPath> resolve_reranker_model_path() {
  return resolve_setting_path("TAVELQUORN_RERANKER_MODEL_PATH", default_shipped_file("reranker.gguf"));
}
std::optional<fs::path> reranker_model_path() { return path_of(resolve_reranker_model_path()); }

std::optional<fs::path> studio_exe_path(const fs::path& exe) {
  const fs::path parent = exe.parent_path();
  const fs::path grandparent = parent.parent_path();
  const fs::path great = grandparent.parent_path();
  // At the root, parent_path returns the path itself, which the equality tests catch. /bin/x is
  // refused because its second and third ancestors are both /, while /usr/bin/x gives
  // /usr/bin/tavelquorn_studio.
  if (parent.empty() || grandparent.empty() || great.empty() || parent == exe || grandparent == parent ||
      great == grandparent)
    return std::nullopt;
  if (parent.filename() == "MacOS" && grandparent.filename() == "Contents" && great.filename() == "TavelQuorn.app") {
    // A relative path that starts at TavelQuorn.app names no folder that could hold the studio
    // bundle, so the result is none.
    if (!great.has_parent_path() || great.parent_path() == great) return std::nullopt;
    return great.parent_path() / "TavelQuorn Studio.app" / "Contents" / "MacOS" / "tavelquorn_studio";
  }
  return parent / "tavelquorn_studio";
}

std::optional<fs::path> classic_claude_config_path() {
  std::optional<fs::path> config = platform::app_data_dir();
  if (!config) return std::nullopt;
  return claude_config_in(*config);
}

std::optional<std::string> env_from_client_config_text(std::string_view config_text, std::string_view name) {
  if (!base::is_valid_utf8(config_text)) return std::nullopt;
  auto value = records::json::read_json_value(config_text);
  if (!value.ok()) return std::nullopt;
  // `node` points into `value` and goes one level down per step, so `value` must outlive the walk;
  // the string is copied out at the end. With "env": [] the walk stops at the step for `name`,
  // since an array is not an object.
  const nlohmann::ordered_json* node = &value.value();
  for (std::string_view step : {std::string_view("mcpServers"), kClientConfigServer, std::string_view("env"), name}) {
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(std::string(step));
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  if (!node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

std::optional<std::string> env_from_client_config(std::string_view name) {
  std::optional<fs::path> path = classic_claude_config_path();
  if (!path) return std::nullopt;
  auto text = base::read_file(*path);
  if (!text.ok()) return std::nullopt;
  return env_from_client_config_text(text.value(), name);
}

std::chrono::seconds reasoning_idle_timeout_from(const std::optional<std::string>& value) {
  constexpr std::chrono::seconds kDefault{600};
  // The value is taken as it stands: surrounding blanks make it unusable.
  if (!value || base::trim_unicode_space(*value).size() != value->size()) return kDefault;
  std::optional<uint64_t> seconds = base::parse_count(value);
  // A count above this bound would not fit the signed type it is converted to below, so it gives
  // the default instead of wrapping. "90" gives 90 seconds.
  if (!seconds || *seconds > static_cast<uint64_t>(std::chrono::seconds::max().count())) return kDefault;
  return std::chrono::seconds(static_cast<int64_t>(*seconds));
}

std::chrono::seconds reasoning_idle_timeout_secs() {
  return reasoning_idle_timeout_from(base::env_text_now("TAVELQUORN_REASONING_IDLE_TIMEOUT_SECS"));
}

}  // namespace tq::daemon
