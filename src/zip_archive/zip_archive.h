// ZIP archives, read only: an archive opened over bytes in memory or over an
// opened file, and one entry inflated piece by piece or whole up to a cap.
// The one place that opens an archive with libzip; what an entry's bytes
// mean, and the errors a reader reports for them, are the caller's.
#pragma once

#include <zip.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/unique_fd.h"

namespace tq::zip_archive {

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

// The archive over `bytes`, which must outlive it; the reader's description
// of the failure otherwise.
Result<ZipArchive, std::string> open_zip_bytes(std::string_view bytes);
// The archive in an opened file, read-only; the archive takes the descriptor
// over when it opens, and the caller's copy is closed when it does not.
Result<ZipArchive, std::string> open_zip_fd(platform::UniqueFd fd);
// The archive's own description of its last failure.
std::string zip_description(zip_t* archive);

// One entry inflated piece by piece, for readers that stream it.
class ZipEntryReader {
 public:
  static Result<ZipEntryReader, std::string> open(zip_t* archive, uint64_t index);
  // Up to `capacity` more bytes into `buffer`; 0 at the entry's end; the
  // reader's description of a failure otherwise.
  Result<size_t, std::string> read(char* buffer, size_t capacity);

 private:
  struct Closer {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
  };
  explicit ZipEntryReader(zip_file_t* file) : file_(file) {}
  std::unique_ptr<zip_file_t, Closer> file_;
};

// Up to `cap` + 1 bytes of the entry at `index` (the caller tells the cap
// from more), so that no entry inflates past its cap whatever size it
// declares; the reader's description of a failure otherwise.
Result<std::string, std::string> read_zip_entry_capped(zip_t* archive, uint64_t index, uint64_t cap);

}  // namespace tq::zip_archive
