// Which paths on this computer the hosted-site tools may read (a file to
// upload, a folder to publish) and write (a fetched file), and reading and
// writing them without ever following a link. A path is usable only below
// the user's home folder or a folder connected to TavelQuorn, outside
// TavelQuorn's own data, store, account and runtime folders and the
// configuration folder, with no hidden part ("." first) below its root.
// Paths are judged where they really are (the folders above them
// resolved), then opened one folder at a time from "/" without following
// links, so a path changed after the check fails instead of leading
// elsewhere. A file whose name marks it private (published_files.h) is
// never read for upload. Reads the environment, the connector registry of
// the store folder and the files and folders it is given; writes only the
// file it is asked to (through a temporary file beside it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tq::handlers {

struct LocalPathRules {
  struct Denied {
    std::filesystem::path folder;  // canonical where it exists
    std::string what;              // "TavelQuorn's data folder", ...
  };
  std::vector<std::filesystem::path> roots;  // canonical
  std::vector<Denied> denied;
  std::optional<std::filesystem::path> home;  // canonical; never published, nor any folder above it
};

// The rules now: home ($HOME) and the roots in the store folder's
// connectors.json; refused: the data folder (TAVELQUORN_DIR and the
// application's folder under the local data folder), the store folder, the
// account folder, the runtime folder and the configuration folder.
LocalPathRules local_path_rules(const std::optional<std::filesystem::path>& store_dir,
                                const std::filesystem::path& account_folder);

enum class LocalUse {
  kReadFile,    // also refuses the names of private files (private_file_reason)
  kWriteFile,
  kReadFolder,  // also refuses the home folder, a folder above it and a folder that holds a refused folder
};

// The path to use (its folders resolved, its last part as given), or the
// refusal as a sentence that names `argument`. `path` must be absolute.
Result<std::filesystem::path, std::string> vet_local_path(const LocalPathRules& rules, std::string_view argument,
                                                          const std::filesystem::path& path, LocalUse use);

struct LocalFileError {
  enum class Kind { kCannotRead, kNotAFile, kLink, kTooLarge, kExists, kCannotWrite };
  Kind kind = Kind::kCannotRead;
  std::string text;   // the sentence shown
  uint64_t size = 0;  // kTooLarge: the file's size
};

// The bytes of the regular file at a vetted path: opened without following
// a link or blocking on a pipe, its size checked before it is read, at most
// `cap` bytes (a file that grows past it while read is too large too).
Result<std::string, LocalFileError> read_local_file(const std::filesystem::path& vetted, std::string_view shown,
                                                    uint64_t cap);

// Writes the bytes to a vetted path: the missing folders above it made one
// by one, the bytes written to a temporary file beside it and flushed, then
// moved into place; without `overwrite` the move never replaces anything
// (kExists when something appeared meanwhile); with it only a regular file
// is replaced. Nothing is left behind on failure.
Status<LocalFileError> write_local_file(const std::filesystem::path& vetted, std::string_view shown,
                                        std::string_view bytes, bool overwrite);

// Something exists at the path (its metadata can be read; a link counts).
bool local_path_exists(const std::filesystem::path& path);

}  // namespace tq::handlers
