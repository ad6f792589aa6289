/*
 * Carries out the sync code's file work as short sequences of calls on the FileSystem the caller
 * passes in. A failed open, stat, write or rename ends the function, and its IoError comes back
 * wrapped by io() as an EngineError. Nothing is kept between calls, so the caller has to keep two
 * changes to the same path from overlapping.
 */
#include "sync/sync_files.h"

#include <cerrno>
#include <span>
#include <vector>

#include "store/replaced_file.h"
#include "store/segment_file.h"

namespace tq::sync {
namespace fs = std::filesystem;

namespace {

EngineError io(IoError error) { return EngineError::from_io(error); }

// A view, not a copy: the text has to outlive the write that uses the span.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

EngineResult<std::string> read_sync_file(const fs::path& path, store::FileSystem& files) {
  auto text = store::read_whole_text(path, files);
  if (!text.ok()) return make_err(io(std::move(text).error()));
  return std::move(text).value();
}

EngineResult<bool> sync_file_exists(const fs::path& path, store::FileSystem& files) {
  auto info = files.stat(path);
  if (!info.ok()) return make_err(io(std::move(info).error()));
  return info->exists;
}

EngineStatus replace_sync_file(const fs::path& dir, std::string_view name, std::string_view text,
                               store::FileSystem& files) {
  auto replaced = store::replace_whole_file_with(dir, name, text, files);
  if (!replaced.ok()) return make_err(io(std::move(replaced).error()));
  return {};
}

EngineStatus append_to_sync_file(const fs::path& path, std::string_view bytes, store::FileSystem& files) {
  auto file = files.open_writable(path, store::OpenMode::kExisting);
  if (!file.ok()) return make_err(io(std::move(file).error()));
  // The length read here is the offset of the write: in a file of 120 bytes the new bytes start at
  // offset 120. Another append between the two steps would land on the same offset.
  auto end = (*file)->length();
  if (!end.ok()) return make_err(io(std::move(end).error()));
  if (auto written = store::write_all_at(**file, *end, bytes_of(bytes)); !written.ok())
    return make_err(io(std::move(written).error()));
  return {};
}

EngineStatus cut_sync_file(const fs::path& path, uint64_t length, store::FileSystem& files) {
  auto file = files.open_writable(path, store::OpenMode::kExisting);
  if (!file.ok()) return make_err(io(std::move(file).error()));
  if (auto cut = (*file)->set_length(length); !cut.ok()) return make_err(io(std::move(cut).error()));
  // The flush follows the cut so that it covers the new length.
  if (auto synced = (*file)->sync(); !synced.ok()) return make_err(io(std::move(synced).error()));
  return {};
}

EngineStatus create_empty_sync_file(const fs::path& path, store::FileSystem& files) {
  auto made = files.open_writable(path, store::OpenMode::kCreateOrKeep);
  if (!made.ok()) return make_err(io(std::move(made).error()));
  store::fsync_dir(path.parent_path(), files);
  return {};
}

EngineResult<fs::path> set_aside_sync_file(const fs::path& path, uint64_t first_n, store::FileSystem& files) {
  // Give up after this many taken names rather than loop without end.
  constexpr uint64_t kMaxTries = 100000;
  for (uint64_t i = 0; i < kMaxTries; ++i) {
    const uint64_t n = first_n + i;
    // With first_n at the largest uint64_t, i = 1 gives n = 0, and the search ends in the EEXIST
    // error below.
    if (n < first_n) break;  // wrapped around
    const fs::path candidate = path.string() + ".corrupt-" + std::to_string(n);
    // A stat that fails ends the search with its error, since a name of unknown state must not
    // pass for a free one.
    TQ_ASSIGN_OR_RETURN(bool taken, sync_file_exists(candidate, files));
    if (taken) continue;
    if (auto moved = files.rename(path, candidate); !moved.ok()) return make_err(io(std::move(moved).error()));
    store::fsync_dir(path.parent_path(), files);
    return candidate;
  }
  return make_err(io(IoError::from_os(EEXIST, "setting aside " + path.string())));
}

}  // namespace tq::sync
