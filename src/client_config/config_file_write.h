// The one careful reader and writer of AI clients' configuration files (the
// JSON files and Codex's config.toml) and their backups. Reading takes only
// a regular file of at most kConfigFileCap bytes, never waiting on a pipe.
// Writing resolves links and writes the real file, keeps the file's text
// from before this system's first write once, whole, as
// "<file>.bak-original" beside it (never a text that holds nothing but this
// system's own entry), and replaces the file through a temporary file and a
// rename, so a reader sees the old file or the new one. A file the person
// made read-only is left as it is.
//
// Several of this system's programs may write one file at the same moment
// (the tray, the admin tool, the uninstaller), so each write uses a
// temporary name of its own. Configuration files may carry a client token:
// the backup and the temporary file are created owner-only (0600, exclusive,
// never through a link) before a byte is written; a file that receives a
// token stays owner-only, any other keeps the permission bits it had.
// Touches only the target, its backup and its temporary file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/result.h"

namespace tq::client_config {

namespace fs = std::filesystem;

// Far past any real client configuration; a bigger file is no
// configuration and is not read into memory.
inline constexpr size_t kConfigFileCap = 16 * 1024 * 1024;

// The whole text of a configuration file or backup (base::read_file's
// refusals, with this cap).
Result<std::string, base::FileError> read_config_text(const fs::path& path);

// The name of the one-shot backup beside `target`.
fs::path backup_path_for(const fs::path& target);

// The file a write to `config` replaces: a link's final target, so the
// link stays a link, also when that target is not there yet but its folder
// is; `config` itself when it is no link. A link whose target's folder is
// missing (dotfiles not checked out yet) is refused, naming the target.
Result<fs::path, base::FileError> written_path_for(const fs::path& config);

// Where the writer keeps the backup of `config`: beside the file it
// writes, which for a link is beside the link's target.
fs::path config_backup_path(const fs::path& config);

// Whether text written to a configuration carries a client token.
bool carries_client_token(std::string_view text);

// Writes `new_text` to `path`. `previous_text` is what was read before the
// change (none when the file did not exist); when it holds anything but
// ASCII white space and this system's own entry, and no backup exists yet
// (or only an empty one), it becomes the backup before the file is
// touched. A failed backup leaves the file as it was, and so does a file
// without its owner's write permission (refused with what to do).
Status<base::FileError> write_config_file(const fs::path& path, const std::optional<std::string>& previous_text,
                                          std::string_view new_text);

}  // namespace tq::client_config
