/*
 * Reads small or large files whole and replaces files so that a reader sees either the old content
 * or the new. WholeFileBytes serves its bytes from a mapping when it can and from memory
 * otherwise. Replacement writes a uniquely named temporary in the same folder, syncs it and
 * renames it over the target; temporaries left by an interrupted attempt are cleared by the next
 * replacement of that name.
 */
#include "store/replaced_file.h"

#include <algorithm>
#include <span>

#include "base/crc32c.h"
#include "store/segment_file.h"

namespace tq::store {

namespace {

constexpr std::string_view kTempSuffix = ".tmp";

bool is_hex16(std::string_view s) {
  return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void remove_stale_temporaries(const fs::path& dir, std::string_view name, FileSystem& fsys) {
  auto names = fsys.list_dir(dir);
  if (!names.ok()) return;
  for (const std::string& n : *names) {
    std::string_view v = n;
    // The length test comes first and keeps the later index and substr in range. For the name
    // "index" a match has 5 + 1 + 16 + 4 = 26 characters, and the dot and hex tests spare other
    // files that share the prefix.
    if (v.size() != name.size() + 1 + 16 + kTempSuffix.size() || !v.starts_with(name) || !v.ends_with(kTempSuffix) ||
        v[name.size()] != '.')
      continue;
    if (is_hex16(v.substr(name.size() + 1, 16))) (void)fsys.remove_file(dir / n);
  }
}

}  // namespace

std::optional<std::vector<uint8_t>> read_whole_file(const fs::path& path, FileSystem& fsys) {
  auto file = fsys.open_readable(path);
  if (!file.ok()) return std::nullopt;
  auto len = (*file)->length();
  if (!len.ok()) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(*len));
  if (!read_exact_at(**file, 0, bytes.data(), bytes.size()).ok()) return std::nullopt;
  return bytes;
}

std::optional<WholeFileBytes> WholeFileBytes::open(const fs::path& path, FileSystem& fsys) {
  auto file = fsys.open_readable(path);
  if (!file.ok()) return std::nullopt;
  auto length = (*file)->length();
  if (!length.ok()) return std::nullopt;
  WholeFileBytes out;
  out.mapped_ = (*file)->map_read_only(*length);
  // A mapping of another size is dropped and the file is read instead, so bytes_ covers the length
  // that was measured.
  if (out.mapped_ && out.mapped_->size() == *length) {
    out.bytes_ = std::span(out.mapped_->data(), out.mapped_->size());
    // The open file is kept because crc32c_of_first reads through it and not through the mapping.
    out.file_ = std::move(*file);
    return out;
  }
  out.mapped_.reset();
  std::optional<std::vector<uint8_t>> read = read_whole_file(path, fsys);
  if (!read) return std::nullopt;
  out.read_ = std::move(*read);
  out.bytes_ = out.read_;
  return out;
}

// n must not exceed the file's size. With a mapping, 10 MiB is read as 4, 4 and 2 MiB into one
// buffer, and a failed read gives nullopt.
std::optional<uint32_t> WholeFileBytes::crc32c_of_first(size_t n) const {
  if (!mapped_) return base::crc32c(bytes_.data(), n);
  // Mapping every page in only to let it go again costs a fault a page.
  constexpr size_t kStretch = size_t{4} << 20;
  std::vector<uint8_t> stretch(std::min(kStretch, n));
  uint32_t crc = 0;
  for (size_t at = 0; at < n; at += kStretch) {
    const size_t take = std::min(kStretch, n - at);
    if (!read_exact_at(*file_, at, stretch.data(), take).ok()) return std::nullopt;
    crc = base::crc32c_extend(crc, stretch.data(), take);
  }
  return crc;
}

void WholeFileBytes::let_go(std::span<const uint8_t> part) const {
  // part must lie inside the mapping, as its offset is found by pointer subtraction. Bytes held in
  // memory stay until the object goes.
  if (mapped_) mapped_->release(static_cast<size_t>(part.data() - mapped_->data()), part.size());
}

IoResult<std::string> read_whole_text(const fs::path& path, FileSystem& fsys) {
  TQ_ASSIGN_OR_RETURN(auto file, fsys.open_readable(path));
  TQ_ASSIGN_OR_RETURN(uint64_t length, file->length());
  std::string text(static_cast<size_t>(length), '\0');
  TQ_TRY(read_exact_at(*file, 0, reinterpret_cast<uint8_t*>(text.data()), text.size()));
  return text;
}

IoStatus replace_whole_file_with(const fs::path& dir, std::string_view name, std::string_view bytes,
                                 FileSystem& fsys) {
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return replace_whole_file(
      dir, name, [&](WritableFile& file) { return write_all_at(file, 0, data); }, fsys);
}

IoStatus replace_whole_file(const fs::path& dir, std::string_view name,
                            const std::function<IoStatus(WritableFile&)>& write, FileSystem& fsys) {
  TQ_TRY(fsys.create_dirs(dir));
  // Also matches a temporary still in use, so two replacements of the same name must not overlap.
  remove_stale_temporaries(dir, name, fsys);
  const fs::path temp = dir / unique_temp_name(name, kTempSuffix);
  // The lambda's scope closes the file before the rename below, which some platforms require.
  auto write_temp = [&]() -> IoStatus {
    TQ_ASSIGN_OR_RETURN(auto file, fsys.open_writable(temp, OpenMode::kCreateNew));
    TQ_TRY(write(*file));
    // Syncing before the rename keeps a crash from leaving the final name on incomplete content.
    TQ_TRY(file->sync());
    return {};
  };
  if (auto st = write_temp(); !st.ok()) {
    (void)fsys.remove_file(temp);
    return st;
  }
  if (auto st = fsys.rename(temp, dir / name); !st.ok()) {
    (void)fsys.remove_file(temp);
    return st;
  }
  fsync_dir(dir, fsys);
  return {};
}

}  // namespace tq::store
