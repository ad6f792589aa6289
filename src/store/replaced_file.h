// Small store files that are read whole and replaced whole: read back into
// memory through the FileSystem, and written to a unique temporary file
// beside the target, flushed, renamed over it and the folder flushed, so a
// crash at any point leaves the old file or the new one and never a mix.
// Temporaries an earlier crash left behind ("<name>.<16 hex>.tmp") are
// removed before each replacement. The formats are their owners'.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "store/file_system.h"

namespace tq::store {

// The file's bytes; none when it is missing or cannot be read whole.
std::optional<std::vector<uint8_t>> read_whole_file(const fs::path& path, FileSystem& fsys);

// A whole side file of hundreds of megabytes, for a reader that checks it
// and reads it through once: mapped where the file system can, so that its
// pages can leave memory behind the reader (let_go), else read whole.
class WholeFileBytes {
 public:
  // None when the file is missing or cannot be read whole.
  static std::optional<WholeFileBytes> open(const fs::path& path, FileSystem& fsys);
  // bytes() may point into the object's own buffer: moved, never copied.
  WholeFileBytes(WholeFileBytes&&) noexcept = default;
  WholeFileBytes& operator=(WholeFileBytes&&) noexcept = default;
  WholeFileBytes(const WholeFileBytes&) = delete;
  WholeFileBytes& operator=(const WholeFileBytes&) = delete;

  std::span<const uint8_t> bytes() const { return bytes_; }
  // The CRC-32C of the first `n` bytes, read through the file rather than
  // the mapping, which it leaves untouched; none when a read fails.
  std::optional<uint32_t> crc32c_of_first(size_t n) const;
  // The bytes are going to be read from the start on.
  void read_in_order() const {
    if (mapped_) mapped_->read_in_order();
  }
  // Lets the pages wholly inside `part` (of bytes()) leave memory; reading
  // them again reads the file again. Nothing for a file read whole.
  void let_go(std::span<const uint8_t> part) const;

 private:
  WholeFileBytes() = default;

  std::shared_ptr<ReadableFile> file_;
  std::shared_ptr<const MappedBytes> mapped_;
  std::vector<uint8_t> read_;
  std::span<const uint8_t> bytes_;
};

// The file's bytes as text; the first error of opening or reading it (a
// missing file is NotFound).
IoResult<std::string> read_whole_text(const fs::path& path, FileSystem& fsys);

// Replaces `dir`/`name` with `bytes`, as replace_whole_file below does.
IoStatus replace_whole_file_with(const fs::path& dir, std::string_view name, std::string_view bytes,
                                 FileSystem& fsys);

// Replaces `dir`/`name` with what `write` puts into the new file (handed
// the file open and empty); the first error of writing, flushing or
// renaming, after which the old file is still in place.
IoStatus replace_whole_file(const fs::path& dir, std::string_view name,
                            const std::function<IoStatus(WritableFile&)>& write, FileSystem& fsys);

}  // namespace tq::store
