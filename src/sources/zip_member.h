// ZIP archives for the readers: an archive opened over bytes in memory or
// over an opened file, its entry names, and one entry read whole as UTF-8 text
// within the 64 MiB member cap (the declared size is checked before any
// data is inflated, and the inflated bytes are counted as they come).
// An archive is only read, never changed.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "base/result.h"
#include "platform/unique_fd.h"

namespace tq::sources {

inline constexpr uint64_t kZipMemberCapBytes = 67108864;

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

// The entry's text: "<name> missing: <description>" when there is none,
// "<name> isn't valid UTF-8: <description>" when it cannot be read or is not
// UTF-8, "<name>: decompresses to over the 67108864-byte cap; refusing" when
// it is larger; all DocumentExtraction.
EngineResult<std::string> read_zip_member(zip_t* archive, std::string_view name);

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
// from more); the reader's description of a failure otherwise.
Result<std::string, std::string> read_zip_entry_capped(zip_t* archive, uint64_t index, uint64_t cap);

}  // namespace tq::sources
