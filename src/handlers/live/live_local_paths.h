// Which paths on this computer the hosted-site tools may read (a file to
// upload, a folder to publish) and write (a fetched file), and reading and
// writing them without ever following a link. A path is usable only below
// the user's home folder or a folder connected to TavelQuorn, outside
// TavelQuorn's own data, store, account and runtime folders and the
// configuration folder, with no hidden part ("." first) below its root.
// Paths are judged where they really are (the folders above them
// resolved), then opened one folder at a time from "/" without following
// links, so a path changed after the check fails instead of leading
// elsewhere. Files that look like keys or credentials, by name or content,
// are never sent. Reads the environment, the connector registry of the
// store folder and the files and folders it is given; writes only the file
// it is asked to (through a temporary file beside it).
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

// The one rule of what the hosted-site tools never send off this computer,
// applied to the file storage_save uploads and to every file a launch
// gathers. By name: a private key ("*.pem", "*.key", "*.p12", "*.pfx", "id_*",
// any letter case), and a name with "credential", "password" or "passwd" in
// it unless the file is part of a page (HTML, CSS, scripts, images, fonts:
// "forgot-password.html" is a page, "passwords.txt" is not). By content
// (text files only; base64 is never a PEM text): a private-key BEGIN line
// in any file, and any credential the secret scan knows by its shape in a
// file that is not part of a page, such as a "config.json" holding an API
// key. Page files are spared the content rule because a page's code
// carries keys that are public by design (a browser API key) and form field
// names the assignment rule would mistake for values.
struct PublishedFile {
  std::string_view path;  // its last part is the name judged
  std::string_view content;
  bool is_text = false;  // false: only the name is judged
};
// Why the file is never sent ("looks like a private key", "looks like it
// holds passwords or credentials"), or none.
std::optional<std::string_view> private_file_reason(const PublishedFile& file);

// The refusal of a launch that gathered such a file, naming the first one.
std::optional<std::string> refuse_private_files(const std::vector<PublishedFile>& files);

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
