/*
 * Reads ZIP archives through libzip and turns its failures into error strings. An archive is
 * opened first, over memory or a descriptor; ZipEntryReader then borrows it to inflate one entry,
 * and read_zip_entry_capped drives such a reader until the entry ends or the cap is passed.
 * Failure text is copied into a std::string before the zip_error_t or handle holding it is
 * released.
 */
#include "zip_archive/zip_archive.h"

#include <algorithm>

namespace tq::zip_archive {

Result<ZipArchive, std::string> open_zip_bytes(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 keeps libzip from freeing the bytes, which stay the caller's.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return make_err(std::move(text));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // A failed open leaves the source with us; a successful one hands it to the archive.
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return make_err(std::move(text));
  }
  zip_error_fini(&error);
  return ZipArchive(archive);
}

Result<ZipArchive, std::string> open_zip_fd(platform::UniqueFd fd) {
  int code = 0;
  zip_t* archive = zip_fdopen(fd.get(), ZIP_RDONLY, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return make_err(std::move(text));
  }
  fd.release();  // the archive owns it now
  return ZipArchive(archive);
}

std::string zip_description(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

Result<ZipEntryReader, std::string> ZipEntryReader::open(zip_t* archive, uint64_t index) {
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (file == nullptr) return make_err(zip_description(archive));
  return ZipEntryReader(file);
}

Result<size_t, std::string> ZipEntryReader::read(char* buffer, size_t capacity) {
  const zip_int64_t got = zip_fread(file_.get(), buffer, capacity);
  if (got < 0) return make_err(std::string(zip_file_strerror(file_.get())));
  return static_cast<size_t>(got);
}

Result<std::string, std::string> read_zip_entry_capped(zip_t* archive, uint64_t index, uint64_t cap) {
  TQ_ASSIGN_OR_RETURN(ZipEntryReader entry, ZipEntryReader::open(archive, index));
  std::string out;
  char buffer[65536];
  while (out.size() <= cap) {
    TQ_ASSIGN_OR_RETURN(const size_t got, entry.read(buffer, sizeof buffer));
    if (got == 0) break;
    // Room for one byte past the cap: with cap 10, a first read of 65536 bytes appends 11, and 11
    // > 10 ends the loop.
    const uint64_t room = cap + 1 - out.size();
    out.append(buffer, static_cast<size_t>(std::min<uint64_t>(room, got)));
  }
  return out;
}

}  // namespace tq::zip_archive
