// Reading chat export files whole within the in-memory ceiling, from disk or
// from an entry of a ZIP archive, and listing an archive's entries the way
// the export kinds look for their files. Files are opened without following
// a final link; an archive entry's declared size is checked before it is
// inflated and its inflated bytes are counted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sources/chat_document.h"

namespace tq::sources {

inline constexpr uint64_t kExportCeilingBytes = 268435456;

// The whole content of the input, or an error text: the platform's text, the
// ZIP reader's, "{entry} is {declared} bytes, over the {ceiling}-byte
// in-memory ceiling", or `plain_ceiling_text` when more than the ceiling
// comes out. With `root` not empty the file must still lie below it.
Result<std::string, std::string> read_export_input(const ConversationsInput& input, std::string_view plain_ceiling_text,
                                                   const std::filesystem::path& root = {});

// The names of an archive's entries in archive order, UTF-8 or decoded from
// code page 437; folder entries and symbolic links left out. Fails with the
// ZIP reader's text when the archive or an entry record cannot be read; the
// entry count is given separately so callers can refuse huge archives first.
struct ZipListing {
  uint64_t entry_count = 0;
  std::vector<std::string> names;
};
Result<ZipListing, std::string> list_zip_entries(const std::filesystem::path& archive, uint64_t max_entries);

// The lower-cased (full Unicode) file name of a path, invalid parts replaced.
std::string lowered_file_name(const std::filesystem::path& path);

}  // namespace tq::sources

namespace tq::sources {

// The search of an export root for candidate files. The root's metadata is
// read following links; a folder (or a link to one) is walked in path order,
// links inside it skipped, up to `max_entries` entries visited in all.
struct CandidateSearch {
  uint64_t max_entries = 400000;
  // Folders at depth d (the root's children at 0) are entered while
  // d < max_depth; deeper ones are skipped, clearing `complete` when
  // `deep_folders_incomplete`.
  int max_depth = 10;
  bool deep_folders_incomplete = false;
  // Candidates beyond this many are dropped and clear `complete`.
  uint64_t max_candidates = UINT64_MAX;
  // Whether an entry's metadata that cannot be read clears `complete`.
  bool unreadable_entries_incomplete = false;
  // Takes the lower-cased file name.
  bool (*is_candidate)(std::string_view lowered_name) = nullptr;
};
struct Candidates {
  std::vector<std::filesystem::path> paths;
  bool root_is_file = false;  // the root itself is the one candidate
  bool complete = true;
};
Candidates find_export_candidates(const std::filesystem::path& root, const CandidateSearch& search);

// The file's size following links; 0 when its metadata cannot be read.
uint64_t file_size_or_zero(const std::filesystem::path& path);
// Size and modification time (nanoseconds since the epoch, 0 before it),
// both 0 when the metadata cannot be read.
struct FileStamp {
  uint64_t size = 0;
  unsigned __int128 modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const std::filesystem::path& path);

}  // namespace tq::sources
