// Opening and reading files below a connector root without following links
// on the way: every component is opened with openat and O_NOFOLLOW from the
// root's own descriptor, so a folder swapped for a link between the walk and
// the read cannot lead outside the root. A link to a file is accepted only
// where the walk accepts it: its canonical target lies inside the canonical
// root, and that target is then opened the same way. Sizes come from fstat
// on the opened descriptor, and the bytes are read from that descriptor;
// nothing is reopened by name after a check. Owns the descriptors it opens.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"
#include "base/engine_error.h"

namespace tq::ingest {

// A regular file opened below a root, with its metadata.
struct OpenedFile {
  platform::UniqueFd fd;
  struct stat st {};
};

// The root itself (following a link there: connecting a root is the user's
// choice of folder).
IoResult<platform::UniqueFd> open_root_dir(const std::filesystem::path& root);

// A folder below an open folder, not following a link.
IoResult<platform::UniqueFd> open_child_dir(int dir_fd, std::string_view name, const std::filesystem::path& shown);

// The regular file at a "/"-separated path below the root, given as a
// source URI gives it (its escaped bytes restored, walk_rules.h); a final
// link is followed only to a file inside the root. Not a regular file:
// InvalidInput.
IoResult<OpenedFile> open_file_below(const std::filesystem::path& root, std::string_view relative_uri);

// The whole content of an opened file, reading at most `cap` + 1 bytes (the
// caller compares the size first; a file that grew meanwhile is cut there).
IoResult<std::string> read_opened_file(const OpenedFile& file, uint64_t cap);

// Modification time in nanoseconds since the epoch; none before it.
std::optional<__int128> mtime_ns_of(const struct stat& st);

// Whether `path`, component by component, begins with `prefix`.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);
// Equal component by component ("." parts and trailing separators aside).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tq::ingest
