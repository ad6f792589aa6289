/*
 * Turns segment headers into their fixed 41-byte form and back, and runs the file operations that
 * depend on that form. Paths are built from a folder and an id, and the id is also stored in the
 * header, so a check on opening can compare the two. Listing leaves out files that a
 * SegmentDeleter still has pending. Truncating and deleting first evict the reader's cached handle
 * for the segment. Creating and truncating flush the file before the folder, and a failed folder
 * flush only warns.
 */
#include "store/segment_file.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "store/coding.h"
#include "store/file_names.h"
#include "store/segment_deleter.h"
#include "store/segment_reader.h"

namespace tq::store {

// Byte offsets are magic 0, format_version 4, embedding_model_id 6, embedding_dim 22, segment_id
// 24, created_unix_ms 32 and kind 40. parse reads these same offsets as literals, so the two must
// change together.
std::array<uint8_t, kSegmentHeaderBytes> SegmentHeader::encode() const {
  std::vector<uint8_t> out;
  out.reserve(kSegmentHeaderBytes);
  out.insert(out.end(), kSegmentMagic.begin(), kSegmentMagic.end());
  put_u16(out, format_version);
  out.insert(out.end(), embedding_model_id.begin(), embedding_model_id.end());
  put_u16(out, embedding_dim);
  put_u64(out, segment_id);
  put_u64(out, created_unix_ms);
  out.push_back(static_cast<uint8_t>(kind));
  std::array<uint8_t, kSegmentHeaderBytes> a{};
  // The copy is bounded by `out`, not by the array: a field added above without raising
  // kSegmentHeaderBytes would write past the end of `a`.
  std::copy(out.begin(), out.end(), a.begin());
  return a;
}

IoResult<SegmentHeader> SegmentHeader::parse(std::span<const uint8_t> b) {
  // Must come first, since the fixed offsets below are read without further bounds checks. Bytes
  // past the header are ignored.
  if (b.size() < kSegmentHeaderBytes) return make_err(IoError(IoErrorKind::UnexpectedEof, "segment header truncated"));
  if (!std::equal(kSegmentMagic.begin(), kSegmentMagic.end(), b.begin()))
    return make_err(IoError(IoErrorKind::InvalidData, "bad segment magic"));
  uint16_t version = get_u16(b.data() + 4);
  // Tested before the kind byte, so a newer format that also uses new kind values is reported as
  // newer and not as invalid data.
  if (version > kSegmentFormatVersion) {
    std::string text = "this segment file uses format version " + std::to_string(version) +
                       ", but this build of TavelQuorn only reads version " +
                       std::to_string(kSegmentFormatVersion) +
                       ": a newer version of TavelQuorn wrote this data. It is not damaged and nothing has been "
                       "changed. Update TavelQuorn (or keep using the newer app) to open it; do not restore from "
                       "a backup.";
    // The typed error travels inside the IoError, where open_segment_checked finds it through
    // inner().
    return make_err(IoError::carrying(EngineError::requires_newer_engine(text), text));
  }
  if (version == 0)
    return make_err(IoError(IoErrorKind::InvalidData, "segment format_version is not one this build understands"));
  // Guards the cast to SegmentKind below; a third kind needs this bound raised as well.
  if (b[40] > 1) return make_err(IoError(IoErrorKind::InvalidData, "unknown segment kind byte"));
  SegmentHeader h;
  h.format_version = version;
  std::copy(b.begin() + 6, b.begin() + 22, h.embedding_model_id.begin());
  h.embedding_dim = get_u16(b.data() + 22);
  h.segment_id = get_u64(b.data() + 24);
  h.created_unix_ms = get_u64(b.data() + 32);
  h.kind = static_cast<SegmentKind>(b[40]);
  return h;
}

fs::path segment_file_path(const fs::path& dir, uint64_t segment_id) {
  return dir / numbered_file_name(segment_id, kSegmentSuffix);
}

IoResult<std::unique_ptr<WritableFile>> create_segment_file(const fs::path& dir, const SegmentHeader& header,
                                                            FileSystem& fsys) {
  TQ_TRY(fsys.create_dirs(dir));
  TQ_ASSIGN_OR_RETURN(std::unique_ptr<WritableFile> file,
                      fsys.open_writable(segment_file_path(dir, header.segment_id), OpenMode::kCreateNew));
  auto bytes = header.encode();
  TQ_TRY(write_all_at(*file, 0, bytes));
  TQ_TRY(file->sync());
  // Makes the new name durable. A failure here does not reach the caller, so success promises only
  // that the header itself was flushed.
  fsync_dir(dir, fsys);
  return file;
}

IoResult<SegmentHeader> read_segment_header_at(const fs::path& dir, uint64_t segment_id, FileSystem& fsys) {
  TQ_ASSIGN_OR_RETURN(auto file, open_segment_file(dir, segment_id, fsys));
  std::array<uint8_t, kSegmentHeaderBytes> buf{};
  TQ_ASSIGN_OR_RETURN(size_t got, file->read_at(0, buf.data(), buf.size()));
  // Only the bytes actually read are passed on, so a short file fails as a truncated header
  // instead of being parsed from the buffer's zero fill.
  return SegmentHeader::parse(std::span<const uint8_t>(buf.data(), got));
}

EngineResult<SegmentCheck> open_segment_checked(const fs::path& dir, uint64_t segment_id, FileSystem& fsys) {
  auto file = open_segment_file(dir, segment_id, fsys);
  if (!file.ok()) return make_err(EngineError::from_io(file.error()));
  auto len = (*file)->length();
  if (!len.ok()) return make_err(EngineError::from_io(len.error()));
  SegmentCheck check;
  // Length is tested before reading so that a short file becomes a state and not an I/O error: 40
  // bytes gives kShort, 41 goes on to be parsed.
  if (*len < kSegmentHeaderBytes) {
    check.state = SegmentCheck::State::kShort;
    return check;
  }
  std::array<uint8_t, kSegmentHeaderBytes> buf{};
  if (auto st = read_exact_at(**file, 0, buf.data(), buf.size()); !st.ok())
    return make_err(EngineError::from_io(st.error()));
  auto header = SegmentHeader::parse(buf);
  if (!header.ok()) {
    // A newer format must leave as an error; reported as kBad it would look like damage. Other
    // parse failures do become kBad.
    if (const EngineError* inner = header.error().inner(); inner && inner->is(EngineError::Kind::RequiresNewerEngine))
      return make_err(*inner);
    check.state = SegmentCheck::State::kBad;
    return check;
  }
  // Catches an intact header under the wrong file name, such as a segment copied or renamed to
  // another id.
  if (header->segment_id != segment_id) {
    check.state = SegmentCheck::State::kBad;
    return check;
  }
  check.state = SegmentCheck::State::kValid;
  check.header = *header;
  return check;
}

IoResult<std::vector<uint64_t>> list_segment_files(const fs::path& dir, FileSystem& fsys) {
  // Read before the folder: a file whose deletion finishes in between is
  // then either still hidden or already absent from the folder's listing.
  const std::vector<uint64_t> retiring = segments_pending_deletion(dir, fsys);
  auto ids = list_numbered_files(dir, kSegmentSuffix, fsys);
  if (!ids.ok() || retiring.empty()) return ids;
  // The binary search relies on `retiring` being ascending, which holds because it is copied from
  // a std::set. With 3, 4 and 7 on disk and 4 retiring, the result is 3 and 7.
  std::erase_if(*ids, [&](uint64_t id) { return std::binary_search(retiring.begin(), retiring.end(), id); });
  return ids;
}

// Reads the version directly instead of through SegmentHeader::parse, so versions this build
// rejects still count. Files that cannot be opened or read, or lack the magic, are skipped; none
// is returned if no file qualifies. Versions 1, 3 and 2 give the pair (1, 3).
std::optional<std::pair<uint16_t, uint16_t>> newest_segment_version(const fs::path& dir, FileSystem& fsys) {
  auto ids = list_segment_files(dir, fsys);
  if (!ids.ok()) return std::nullopt;
  std::optional<std::pair<uint16_t, uint16_t>> range;
  for (uint64_t id : *ids) {
    auto file = open_segment_file(dir, id, fsys);
    if (!file.ok()) continue;
    uint8_t buf[6];
    if (!read_exact_at(**file, 0, buf, sizeof buf).ok()) continue;
    if (std::memcmp(buf, kSegmentMagic.data(), 4) != 0) continue;
    uint16_t v = get_u16(buf + 4);
    if (!range) {
      range = std::make_pair(v, v);
    } else {
      range->first = std::min(range->first, v);
      range->second = std::max(range->second, v);
    }
  }
  return range;
}

IoResult<std::shared_ptr<ReadableFile>> open_segment_file(const fs::path& dir, uint64_t segment_id,
                                                          FileSystem& fsys) {
  return fsys.open_readable(segment_file_path(dir, segment_id));
}

// `length` counts from the start of the file, header included, so cutting below 41 leaves a file
// that open_segment_checked reports as kShort.
IoStatus truncate_segment_file(const fs::path& dir, uint64_t segment_id, uint64_t length, FileSystem& fsys) {
  evict_segment_handle(dir, segment_id);
  TQ_ASSIGN_OR_RETURN(auto file, fsys.open_writable(segment_file_path(dir, segment_id), OpenMode::kExisting));
  TQ_TRY(file->set_length(length));
  TQ_TRY(file->sync());
  fsync_dir(dir, fsys);
  return {};
}

// With no result returned, a caller that must know whether the file went has to look for it
// afterwards, as SegmentDeleter::run does with stat.
void delete_segment_file(const fs::path& dir, uint64_t segment_id, FileSystem& fsys) {
  evict_segment_handle(dir, segment_id);
  (void)fsys.remove_file(segment_file_path(dir, segment_id));
}

void fsync_dir(const fs::path& dir, FileSystem& fsys) {
  static std::atomic<bool> warned{false};
  auto st = fsys.sync_dir(dir);
  // The flag is touched only after a failure, so successes do not use up the warning, and the
  // atomic exchange lets just one of several failing threads print it. The flag is shared by all
  // folders.
  if (st.ok() || warned.exchange(true)) return;
  std::fprintf(stderr,
               "tavelquorn: could not flush a directory entry at %s on this volume (%s); directory-entry "
               "durability after a crash is weaker here than usual for the rest of this process's lifetime. "
               "Not every filesystem supports flushing a directory, so this is not treated as fatal.\n",
               base::displayable_text(dir.string()).c_str(), st.error().text().c_str());
}

}  // namespace tq::store
