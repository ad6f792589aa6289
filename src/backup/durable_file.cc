/*
 * Reads files whole, and replaces files by writing a temporary one beside the target and renaming
 * it into place. Both writers take the same steps in the same order: create, write, sync, close,
 * rename, flush the folder. They differ in where the bytes come from, one span or a producer that
 * calls back with pieces, and in the error type they return. The name check recognises temporaries
 * that were left behind.
 */
#include "backup/durable_file.h"

namespace tq::backup {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr size_t kRandomDigits = 16;
}  // namespace

std::string temporary_name_for(std::string_view name) { return store::unique_temp_name(name, kTemporarySuffix); }

// Works from the end of the name. For "manifest.json.0123456789abcdef.tmp" the tail is 1 + 16 + 4
// = 21 characters, so is_target is asked about "manifest.json". Upper-case digits do not match.
bool is_temporary_name_of(std::string_view name, bool (*is_target)(std::string_view)) {
  constexpr size_t kTail = 1 + kRandomDigits + kTemporarySuffix.size();
  // A name no longer than the tail has no target part, and the subtraction below relies on this
  // check.
  if (name.size() <= kTail || !name.ends_with(kTemporarySuffix)) return false;
  std::string_view tail = name.substr(name.size() - kTail);
  if (tail[0] != '.') return false;
  for (char c : tail.substr(1, kRandomDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return is_target(name.substr(0, name.size() - kTail));
}

IoResult<std::vector<uint8_t>> read_whole_file(const fs::path& path, store::FileSystem& fsys) {
  TQ_ASSIGN_OR_RETURN(std::shared_ptr<store::ReadableFile> file, fsys.open_readable(path));
  TQ_ASSIGN_OR_RETURN(uint64_t length, file->length());
  // The length comes from the opened file, not from the path, so the size and the bytes belong to
  // the same file even if the path is replaced meanwhile.
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  TQ_TRY(store::read_exact_at(*file, 0, bytes.data(), bytes.size()));
  return bytes;
}

IoStatus replace_file_durably(const fs::path& folder, std::string_view name, std::span<const uint8_t> bytes,
                              store::FileSystem& fsys) {
  const fs::path temporary = folder / temporary_name_for(name);
  auto file = fsys.open_writable(temporary, store::OpenMode::kCreateNew);
  if (!file.ok()) return make_err(std::move(file).error());
  auto fail = [&](IoError error) -> IoStatus {
    // Closed before removal, since some platforms refuse to delete an open file. The result of the
    // removal is dropped so that the caller gets the first error.
    file->reset();
    (void)fsys.remove_file(temporary);
    return make_err(std::move(error));
  };
  if (auto w = store::write_all_at(**file, 0, bytes); !w.ok()) return fail(w.error());
  // Must precede the rename: otherwise a crash could leave the target's name on a file whose bytes
  // never reached the disk.
  if (auto s = (*file)->sync(); !s.ok()) return fail(s.error());
  file->reset();
  if (auto r = fsys.rename(temporary, folder / std::string(name)); !r.ok()) return fail(r.error());
  // The rename changes the folder, which the file's own sync does not cover.
  store::fsync_dir(folder, fsys);
  return {};
}

EngineStatus replace_file_durably_streamed(const fs::path& folder, std::string_view name,
                                           const std::function<EngineStatus(const FileAppender&)>& produce,
                                           store::FileSystem& fsys) {
  const fs::path temporary = folder / temporary_name_for(name);
  auto file = fsys.open_writable(temporary, store::OpenMode::kCreateNew);
  if (!file.ok()) return make_err(EngineError::io(std::move(file).error()));
  auto fail = [&](EngineError error) -> EngineStatus {
    file->reset();
    (void)fsys.remove_file(temporary);
    return make_err(std::move(error));
  };
  // The offset of the next piece, moved on only after a successful write. Pieces of 100 and 50
  // bytes land at 0 and 100 and leave it at 150. The appender holds references to locals of this
  // call, so `produce` must not keep it for later.
  uint64_t written = 0;
  const FileAppender append = [&](std::span<const uint8_t> bytes) -> EngineStatus {
    if (auto w = store::write_all_at(**file, written, bytes); !w.ok()) return make_err(EngineError::io(w.error()));
    written += bytes.size();
    return {};
  };
  if (auto produced = produce(append); !produced.ok()) return fail(std::move(produced).error());
  if (auto s = (*file)->sync(); !s.ok()) return fail(EngineError::io(s.error()));
  file->reset();
  if (auto r = fsys.rename(temporary, folder / std::string(name)); !r.ok()) return fail(EngineError::io(r.error()));
  store::fsync_dir(folder, fsys);
  return {};
}

}  // namespace tq::backup
