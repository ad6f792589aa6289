/*
 * Finds export files on disk, lists the entries of zip archives and reads a chosen input into
 * memory. A folder search gathers paths whose lowercased name passes the caller's test, within
 * limits on depth, entries and candidates. Reading accepts a plain file or a zip entry and bounds
 * both by the same ceiling, with failures returned as text. The size and stamp helpers instead
 * answer with default values when a file cannot be examined.
 */
#include "sources/export_files.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>

#include "base/unicode_case.h"
#include "fts/utf8.h"
#include "sources/member_file.h"
#include "zip_archive/zip_archive.h"

namespace tq::sources {

namespace {

// Returns up to cap + 1 bytes; the extra byte is how the caller learns that the file is too large.
// With cap 10 and 8 bytes held, a read of 5 adds only 3, and the resulting 11 ends the loop.
Result<std::string, std::string> read_fd_capped(int fd, uint64_t cap) {
  std::string out;
  char buffer[65536];
  while (out.size() <= cap) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return make_err(IoError::from_os(errno).text());
    }
    if (got == 0) break;
    out.append(buffer, static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(got), cap + 1 - out.size())));
  }
  return out;
}

std::string ceiling_text(std::string_view entry, uint64_t size) {
  return std::string(entry) + " is " + std::to_string(size) + " bytes, over the " +
         std::to_string(kExportCeilingBytes) + "-byte in-memory ceiling";
}

}  // namespace

// For matching only: bytes that are not valid UTF-8 are replaced, so the result may not name the
// file on disk.
std::string lowered_file_name(const std::filesystem::path& path) {
  return base::full_lowercase(fts::utf8_lossy(path.filename().native()));
}

Result<std::string, std::string> read_export_input(const ConversationsInput& input, std::string_view plain_ceiling_text,
                                                   const std::filesystem::path& root) {
  auto fd = open_member_file(input.path, root);
  if (!fd.ok()) {
    const EngineError& e = fd.error();
    return make_err(e.io_error() ? e.io_error()->text() : e.message());
  }
  if (input.entry.empty()) {
    auto data = read_fd_capped(fd->get(), kExportCeilingBytes);
    if (!data.ok()) return data;
    if (data->size() > kExportCeilingBytes) return make_err(std::string(plain_ceiling_text));
    return data;
  }
  TQ_ASSIGN_OR_RETURN(zip_archive::ZipArchive archive, zip_archive::open_zip_fd(std::move(fd).value()));
  const zip_int64_t index = zip_name_locate(archive.get(), input.entry.c_str(), 0);
  if (index < 0) return make_err(zip_archive::zip_description(archive.get()));
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.get(), static_cast<uint64_t>(index), 0, &stat) != 0) {
    return make_err(zip_archive::zip_description(archive.get()));
  }
  // A declared size over the ceiling is refused before anything is decompressed, and the message
  // can state it.
  if ((stat.valid & ZIP_STAT_SIZE) && stat.size > kExportCeilingBytes) return make_err(ceiling_text(input.entry, stat.size));
  auto data = zip_archive::read_zip_entry_capped(archive.get(), static_cast<uint64_t>(index), kExportCeilingBytes);
  if (!data.ok()) return data;
  // The declared size may be absent or wrong, so the bytes actually read are checked as well.
  if (data->size() > kExportCeilingBytes) return make_err(std::string(plain_ceiling_text));
  return data;
}

// Too many entries is not an error: the listing then has the count but no names, and the caller
// must compare the two. The count also includes the folders and links that are left out of the
// names.
Result<ZipListing, std::string> list_zip_entries(const std::filesystem::path& path, uint64_t max_entries) {
  auto fd = open_member_file(path, {});
  if (!fd.ok()) return make_err(fd.error().io_error() ? fd.error().io_error()->text() : fd.error().message());
  TQ_ASSIGN_OR_RETURN(zip_archive::ZipArchive archive, zip_archive::open_zip_fd(std::move(fd).value()));
  ZipListing listing;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  listing.entry_count = count < 0 ? 0 : static_cast<uint64_t>(count);
  if (listing.entry_count > max_entries) return listing;
  for (uint64_t i = 0; i < listing.entry_count; ++i) {
    // The default encoding rule: UTF-8 when the name is UTF-8, else CP437.
    const char* name = zip_get_name(archive.get(), i, 0);
    if (name == nullptr) return make_err(zip_archive::zip_description(archive.get()));
    const std::string_view text(name);
    if (text.empty() || text.back() == '/' || text.back() == '\\') continue;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // Archives made on Unix keep the file mode in the upper 16 bits of the attributes. A value of
    // 0xA1FF0000 shifts down to octal 120777, whose type bits mark a symbolic link. If the
    // attributes cannot be read, the name is kept.
    if (zip_file_get_external_attributes(archive.get(), i, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK) {
      continue;
    }
    listing.names.emplace_back(text);
  }
  return listing;
}

}  // namespace tq::sources

namespace tq::sources {

namespace {

// The visit counter and the stop flag are shared by the whole recursion, so the entry limit covers
// the entire tree and unwinds every level once it is hit. An unreadable folder only marks the
// result incomplete, and its siblings are still searched.
void search_folder(const std::filesystem::path& folder, int depth, const CandidateSearch& search, Candidates& out,
                   uint64_t& visited, bool& stop) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    out.complete = false;
    return;
  }
  std::vector<std::filesystem::path> entries;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes it repeatable which paths survive the limits.
  std::sort(entries.begin(), entries.end());
  for (const std::filesystem::path& entry : entries) {
    if (++visited > search.max_entries) {
      out.complete = false;
      stop = true;
      return;
    }
    const std::filesystem::file_status status = std::filesystem::symlink_status(entry, ec);
    if (ec) {
      if (search.unreadable_entries_incomplete) out.complete = false;
      continue;
    }
    // Links are not followed, which keeps the search from looping or leaving the root through
    // them.
    if (std::filesystem::is_symlink(status)) continue;
    if (std::filesystem::is_directory(status)) {
      // The root is depth 0, so a max_depth of 1 enters its subfolders but not theirs.
      if (depth < search.max_depth) {
        search_folder(entry, depth + 1, search, out, visited, stop);
        if (stop) return;
      } else if (search.deep_folders_incomplete) {
        out.complete = false;
      }
      continue;
    }
    if (!search.is_candidate(lowered_file_name(entry))) continue;
    if (out.paths.size() >= search.max_candidates) {
      out.complete = false;
      continue;
    }
    out.paths.push_back(entry);
  }
}

}  // namespace

// Unlike the entries below it, the root may itself be a link. A root that is not a folder is
// accepted without the name test.
Candidates find_export_candidates(const std::filesystem::path& root, const CandidateSearch& search) {
  Candidates out;
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(root, ec);
  if (ec || !std::filesystem::exists(status)) {
    out.complete = false;
    return out;
  }
  if (std::filesystem::is_directory(status)) {
    uint64_t visited = 0;
    bool stop = false;
    search_folder(root, 0, search, out, visited, stop);
  } else {
    out.paths.push_back(root);
    out.root_is_file = true;
  }
  return out;
}

// A result of 0 can mean an empty file or a failed stat.
uint64_t file_size_or_zero(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

FileStamp file_stamp(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  FileStamp stamp;
  stamp.size = static_cast<uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) {
    // Widening before the multiplication keeps the nanoseconds from overflowing: 2 s and 5 ns give
    // 2000000005. Times before 1970 leave the field at its default.
    stamp.modified_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                        static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  }
  return stamp;
}

}  // namespace tq::sources
