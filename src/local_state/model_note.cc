/*
 * Writes a model file's resolved path into a store folder, and reads such notes back from that
 * folder and from the originals kept beside it to give a list of folders to search.
 */
#include "local_state/model_note.h"

#include <string>
#include <system_error>

#include "local_state/store_copies_beside.h"

namespace tq::daemon {

namespace fs = std::filesystem;

namespace {

// A path, however long a file system allows, is far below this.
constexpr size_t kLongestNote = 64 * 1024;

}  // namespace

Status<base::FileError> note_model_file(const fs::path& store_dir, const fs::path& model) {
  std::error_code ec;
  // Canonical resolution fails when the file does not exist, so the path falls back to its
  // absolute form, then to the text as given.
  fs::path resolved = fs::canonical(model, ec);
  if (ec) resolved = fs::absolute(model, ec);
  if (ec) resolved = model;
  // A missing, empty or unreadable note reads as none, which equals no path, so the note is then
  // written.
  if (noted_model_file(store_dir) == resolved) return {};
  base::AtomicWriteOptions options;
  options.mode = 0600;
  return base::write_file_atomic(store_dir / kModelNoteFileName, resolved.string(), options);
}

std::optional<fs::path> noted_model_file(const fs::path& store_dir) {
  auto text = base::read_file(store_dir / kModelNoteFileName, kLongestNote);
  if (!text.ok() || text->empty()) return std::nullopt;
  return fs::path(*text);
}

std::vector<fs::path> noted_model_folders(const fs::path& store_dir) {
  std::vector<fs::path> folders;
  std::vector<fs::path> noting = kept_originals_of(store_dir);
  // The store's own note goes first, ahead of its originals; a folder named by two notes appears
  // twice in the result.
  noting.insert(noting.begin(), store_dir);
  for (const fs::path& folder : noting)
    if (std::optional<fs::path> noted = noted_model_file(folder)) folders.push_back(noted->parent_path());
  return folders;
}

}  // namespace tq::daemon
