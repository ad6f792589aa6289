/*
 * Keeps a model's path as the whole content of one small file in the store folder; writing first
 * reads the old note back to compare.
 */
#include "engine/model_note.h"

#include <string>
#include <system_error>

namespace tq::engine {

namespace fs = std::filesystem;

namespace {

// A path, however long a file system allows, is far below this.
constexpr size_t kLongestNote = 64 * 1024;

}  // namespace

Status<base::FileError> note_model_file(const fs::path& store_dir, const fs::path& model) {
  std::error_code ec;
  // When links cannot be resolved, the absolute path is used, then the path as given, so a failure
  // here does not stop the note.
  fs::path resolved = fs::canonical(model, ec);
  if (ec) resolved = fs::absolute(model, ec);
  if (ec) resolved = model;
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

}  // namespace tq::engine
