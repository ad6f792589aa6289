// Where every program of the system finds its folders and model files, and
// the few tuning settings resolved beside them: the process environment
// first, then this system's entry in the Claude Desktop configuration
// (`mcpServers.tavelquorn.env`), then built-in defaults under the user's
// XDG folders or beside the running program. Nothing here caches or fails:
// every call reads the environment (and the configuration file) again, and
// a value that cannot be found is none. Reads only; creates nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::daemon {

namespace fs = std::filesystem;

// Where a resolved model path came from. A path taken from another
// program's configuration file is loaded only in a model worker process,
// never into this process.
enum class PathSource { kEnvironment, kClientConfig, kDefault };

struct ResolvedPath {
  fs::path path;
  PathSource source = PathSource::kDefault;
};

// Whether `path` is `folder` or lies below it, compared component by
// component as written (a sibling whose name merely begins alike is not).
bool path_within(const fs::path& path, const fs::path& folder);
// `path` made absolute and resolved through its links as far as it exists,
// the rest as written: the form two names of one folder are compared in,
// also before either exists. Lexically normal where nothing resolves.
fs::path real_path(const fs::path& path);

// The folder that holds the running program (its canonical path when it
// resolves); none when the system cannot tell.
std::optional<fs::path> program_folder();
// Where scripts/install puts this user's programs, the folder whose
// model.gguf link the daemons of AI clients' entries run with:
// ~/.local/lib/tavelquorn; none without a home folder.
std::optional<fs::path> installed_program_folder();

// Which store a program serves depends on who it serves, and each kind of
// program asks its own question here, where it starts:
//
// - A program a person runs (the admin, secrets, backup and other tools,
//   the tray) and a program started for one store (the daemon, the bridge
//   an AI client's entry starts, whose environment the entry gives) serve
//   the store their environment names: shell_data_dir.
// - A program that serves an AI client while it runs from another
//   environment (the prompt hook, run from the shell Claude Code was
//   started in) serves what that client's own start reaches:
//   client_data_dir, unless the client's entry names a store.
// - A program that outlives the shell it was run from (the uninstaller)
//   looks at both, and at every store an entry names.
//
// What belongs to the person rather than to one store (the account folder,
// the record of bound projects) is one for every program of their session:
// the one a client's start reaches, whatever the shell names.

// The store the environment names: TAVELQUORN_DIR, then the Claude Desktop
// configuration's (in XDG_CONFIG_HOME), then shell_default_data_dir, else
// the relative ".tavelquorn-data".
fs::path shell_data_dir();
// The store folder that `tavelquorn_stdio` finds when an AI client starts
// it from an entry without TAVELQUORN_DIR: shell_data_dir for an
// environment with HOME but no TAVELQUORN_DIR and no XDG variable (the MCP
// SDK's default one), so the Claude Desktop configuration under
// $HOME/.config, then client_default_data_dir.
fs::path client_data_dir();
// The store folder that such a start finds when no configuration names
// one: "TavelQuorn/data" under $HOME/.local/share; none without a home
// folder.
std::optional<fs::path> client_default_data_dir();
// The user's local data folder (XDG_DATA_HOME, else $HOME/.local/share)
// joined with "TavelQuorn" and "data": the store of a shell that names
// none; none without such a folder.
std::optional<fs::path> shell_default_data_dir();
// The person's own folder of this system, beside the store a client's
// start reaches: "TavelQuorn" under $HOME/.local/share; none without a home
// folder.
std::optional<fs::path> user_state_dir();
// TAVELQUORN_ACCOUNT_DIR (process environment only), else "account" in
// user_state_dir, else the relative ".tavelquorn-account".
fs::path account_dir();
// The studio's own folder, of its single-instance lock: "studio" beside the
// account folder, else the relative ".tavelquorn-studio".
fs::path studio_dir();
// In it: the lock a running studio holds, and the file a second start
// touches to bring that studio forward.
inline constexpr char kStudioLockFile[] = "studio.lock";
inline constexpr char kStudioRaiseFile[] = "studio.raise";
// The "models" folder beside shell_default_data_dir.
std::optional<fs::path> models_dir();

// The embedding model: TAVELQUORN_MODEL_PATH, the client configuration's,
// then a model.gguf shipped with the program.
std::optional<ResolvedPath> resolve_model_path();
std::optional<fs::path> model_path();
// "../Resources/<name>" then "<name>" in the program folder, the first that
// is an existing regular file.
std::optional<fs::path> default_model_file(const fs::path& program_folder, std::string_view name);
std::optional<fs::path> default_model_path();
// Where a model file the store at `store_dir` was written with may be
// found, beside the one `given`: that file's folder, the configured
// model's, the models folder and the shipped model's, each linked model's
// with the folder of the file it links to, then the folders of the model
// files the store and the originals its re-embeds kept have noted.
std::vector<fs::path> model_search_folders(const fs::path& given, const fs::path& store_dir);

// The learned ranker (TAVELQUORN_RANKER_MODEL_PATH, ranker.json.gz) and the
// cross-encoder reranker (TAVELQUORN_RERANKER_MODEL_PATH, reranker.gguf),
// in the same order.
std::optional<ResolvedPath> resolve_ranker_model_path();
std::optional<fs::path> ranker_model_path();
std::optional<ResolvedPath> resolve_reranker_model_path();
std::optional<fs::path> reranker_model_path();

// "tavelquorn_studio" beside an executable, or the studio bundle beside a
// "TavelQuorn.app/Contents/MacOS" executable; none for a path with fewer
// than three ancestor folders.
std::optional<fs::path> studio_exe_path(const fs::path& exe);

// The user's config folder (XDG_CONFIG_HOME) joined with "Claude" and
// "claude_desktop_config.json".
std::optional<fs::path> classic_claude_config_path();
// The text of `mcpServers.tavelquorn.env.<name>` there; none for a missing
// or unreadable file, text that is not JSON, a missing step or a value
// that is not a string.
std::optional<std::string> env_from_client_config(std::string_view name);
std::optional<std::string> env_from_client_config_text(std::string_view config_text, std::string_view name);

// TAVELQUORN_REASONING_IDLE_TIMEOUT_SECS: one or more digits after an
// optional "+", untrimmed; 600 seconds otherwise.
std::chrono::seconds reasoning_idle_timeout_secs();
std::chrono::seconds reasoning_idle_timeout_from(const std::optional<std::string>& value);

}  // namespace tq::daemon
