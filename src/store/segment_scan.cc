/*
 * Reads log records out of segment files by walking them frame by frame. A frame is a magic byte,
 * a four-byte total length, a body starting with the type byte, and a CRC in the last four bytes.
 * The scans share one frame loop, which reads through a read-ahead window and ends a file as
 * clean, torn or corrupt. Around it, one walker goes over the directory's segments and stops at
 * the first bad end, while another opens a single foreground segment and discards how its scan
 * ended. The two probes do not use that loop: they read a bounded stretch into memory and search
 * it for records.
 */
#include "store/segment_scan.h"

#include <algorithm>
#include <cstring>

#include "base/crc32c.h"
#include "store/coding.h"
#include "store/segment_file.h"

namespace tq::store {

namespace {

constexpr size_t kReadAheadBytes = 1 << 20;
constexpr size_t kZeroCheckBlock = 65536;

// Serves small reads of a file from a window read ahead in large blocks, so a
// scan costs a few large reads instead of two small ones per record.
class ReadAhead {
 public:
  ReadAhead(const ReadableFile& file, uint64_t length) : file_(file), length_(length) {}

  // Bytes [offset, offset + n), which the caller knows lie inside the file.
  IoResult<const uint8_t*> get(uint64_t offset, size_t n) {
    // The returned pointer lasts until a later call falls outside the window, because the refill
    // below resizes and overwrites the same buffer.
    if (offset >= start_ && offset + n <= start_ + buf_.size()) return buf_.data() + (offset - start_);
    // The block size is a floor, not a cap: a 3 MiB record gets a 3 MiB window. Near the end of
    // the file the window shrinks to what is left, which still covers n because the caller keeps
    // the range inside the file.
    size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(n, kReadAheadBytes), length_ - offset));
    buf_.resize(want);
    TQ_TRY(read_exact_at(file_, offset, buf_.data(), want));
    // Set after the read has succeeded, so the window's start moves only once its bytes are there.
    start_ = offset;
    return buf_.data();
  }

 private:
  const ReadableFile& file_;
  uint64_t length_;
  uint64_t start_ = 0;
  std::vector<uint8_t> buf_;
};

// Reads block by block and answers at the first nonzero byte, so a long tail is read in full only
// when it is zero throughout. An empty range counts as zero.
IoResult<bool> rest_is_zero(const ReadableFile& file, uint64_t from, uint64_t length) {
  std::vector<uint8_t> block(kZeroCheckBlock);
  for (uint64_t pos = from; pos < length;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kZeroCheckBlock, length - pos));
    TQ_TRY(read_exact_at(file, pos, block.data(), n));
    if (std::any_of(block.begin(), block.begin() + static_cast<ptrdiff_t>(n), [](uint8_t b) { return b != 0; }))
      return false;
    pos += n;
  }
  return true;
}

}  // namespace

IoResult<SegmentScanEnd> scan_segment_file(const ReadableFile& file, uint64_t length, uint64_t segment_id,
                                           uint64_t offset, bool skip_damaged, std::vector<SegmentRecord>& records,
                                           std::vector<DamagedRecord>& damaged) {
  // Goes to the overload that takes a visitor, leaving its type filter unset so that records of
  // every type are collected.
  return scan_segment_file(
      file, length, segment_id, offset, skip_damaged,
      [&records](SegmentRecord&& r) { records.push_back(std::move(r)); }, damaged);
}

namespace {

// A bit per record type; 0 hands on every type.
using TypeMask = uint32_t;

TypeMask mask_of(std::initializer_list<uint8_t> types) {
  TypeMask mask = 0;
  // Types 1 and 3 give binary 1010. The `& 31` keeps the shift within the 32 bits of the mask. An
  // empty list gives 0, which means every type, not none.
  for (uint8_t t : types) mask |= TypeMask{1} << (t & 31);
  return mask;
}

bool stepped_over(TypeMask only, uint8_t type) {
  // A type that is not known is never stepped over, whatever the mask: it goes on to the decoder,
  // which decides whether the scan can continue. Testing for a known type first also keeps unknown
  // values out of the shift.
  return only != 0 && is_known_record_type(type) && !(only & (TypeMask{1} << type));
}

// Walks the framed records of one file from `offset`, checking each one's
// framing and CRC, and hands each accepted one of the wanted types to
// `deliver(framed, pos)`, which answers false for a record that does not
// decode (the scan ends there as corrupt).
template <typename Deliver>
IoResult<SegmentScanEnd> scan_frames(const ReadableFile& file, uint64_t length, uint64_t segment_id, uint64_t offset,
                                     bool skip_damaged, std::vector<DamagedRecord>& damaged, TypeMask only,
                                     const Deliver& deliver) {
  using State = SegmentScanEnd::State;
  ReadAhead reader(file, length);
  uint64_t pos = offset;
  for (;;) {
    if (pos >= length) return SegmentScanEnd{State::kClean, pos};
    // Fewer than five bytes cannot hold the magic and the length. In a file of 100 bytes, position
    // 96 is torn, while 95 still has a whole prefix to read.
    if (pos > length - 5) return SegmentScanEnd{State::kTorn, pos};
    TQ_ASSIGN_OR_RETURN(const uint8_t* prefix, reader.get(pos, 5));
    if (prefix[0] != kRecordMagic) {
      // Without a magic byte, the rest of the file decides: zeros up to the end count as an
      // unfinished tail, anything else as corruption.
      TQ_ASSIGN_OR_RETURN(bool zero, rest_is_zero(file, pos, length));
      return SegmentScanEnd{zero ? State::kTorn : State::kCorrupt, pos};
    }
    // The length is copied out before the next `get`, which may refill the buffer that `prefix`
    // points into.
    uint32_t total = get_u32(prefix + 1);
    // A length that is too small or runs past the end leaves no place to resume, so this ends the
    // scan even when damaged records may be skipped. With 100 bytes left, a total of 100 is
    // accepted and 101 is torn.
    if (total < kEvictRecordBytes || pos + total > length) return SegmentScanEnd{State::kTorn, pos};
    TQ_ASSIGN_OR_RETURN(const uint8_t* bytes, reader.get(pos, total));
    std::span<const uint8_t> framed(bytes, total);
    if (!check_record_crc(framed).ok()) {
      if (!skip_damaged) return SegmentScanEnd{State::kCorrupt, pos};
      // The CRC failed, so the length itself may be wrong, but it lies inside the file and is used
      // to step on. The next pass checks for a magic byte at the new position, so a wrong length
      // normally shows up there.
      damaged.push_back(DamagedRecord{segment_id, pos, total});
      pos += total;
      continue;
    }
    // Tested after the CRC, so a damaged record of an unwanted type still ends the scan or is
    // reported as damaged.
    if (stepped_over(only, framed[5])) {
      pos += total;
      continue;
    }
    if (!deliver(framed, pos)) return SegmentScanEnd{State::kCorrupt, pos};
    pos += total;
  }
}

IoResult<SegmentScanEnd> scan_segment_file_of(const ReadableFile& file, uint64_t length, uint64_t segment_id,
                                              uint64_t offset, bool skip_damaged, const RecordVisitor& visit,
                                              std::vector<DamagedRecord>& damaged, TypeMask only) {
  return scan_frames(file, length, segment_id, offset, skip_damaged, damaged, only,
                     [&](std::span<const uint8_t> framed, uint64_t pos) {
                       auto rec = decode_record(framed);
                       if (!rec.ok()) return false;
                       SegmentRecord sr;
                       sr.record = std::move(rec).value();
                       // The frame points into the read-ahead window, which later reads overwrite,
                       // so a record that outlives this call needs its own copy of the bytes.
                       sr.bytes.assign(framed.begin(), framed.end());
                       sr.segment_id = segment_id;
                       sr.offset = pos;
                       visit(std::move(sr));
                       return true;
                     });
}

// visit_segment_records' walk over the segment files, each file from where
// the options start it handed to `scan(file, length, id, from, skip)`.
template <typename ScanFile>
IoResult<std::optional<ScanStop>> walk_segment_files(const fs::path& dir, const ScanOptions& options, FileSystem& fsys,
                                                     const ScanFile& scan) {
  using Stop = std::optional<ScanStop>;
  TQ_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, list_segment_files(dir, fsys));
  for (uint64_t id : ids) {
    // Segments before the start position are passed over without being opened, so a bad header in
    // one of them cannot stop the walk.
    if (options.start && id < options.start->segment_id) continue;
    TQ_ASSIGN_OR_RETURN(auto file, open_segment_file(dir, id, fsys));
    TQ_ASSIGN_OR_RETURN(uint64_t length, file->length());
    if (length < kSegmentHeaderBytes) continue;
    std::array<uint8_t, kSegmentHeaderBytes> hb{};
    TQ_TRY(read_exact_at(*file, 0, hb.data(), hb.size()));
    auto header = SegmentHeader::parse(hb);
    // A header that does not parse or names another id stops the whole walk at offset 0 of that
    // file, even with `skip_damaged`, which covers records only. A file too short for a header was
    // passed over above instead.
    if (!header.ok() || header->segment_id != id) return Stop(ScanStop{id, 0, StopKind::kCorrupt});
    if (header->kind == SegmentKind::kCompactionOutput && !options.include_outputs.count(id)) continue;
    // The start offset applies to its own segment alone; later segments begin right after their
    // header. It is used as given, so it must be a record boundary.
    uint64_t from = (options.start && id == options.start->segment_id) ? options.start->offset : kSegmentHeaderBytes;
    // In the protected segment a failed CRC ends the scan as corrupt instead of being skipped.
    bool skip = options.skip_damaged && !(options.protected_segment && *options.protected_segment == id);
    TQ_ASSIGN_OR_RETURN(SegmentScanEnd end, scan(*file, length, id, from, skip));
    if (end.state == SegmentScanEnd::State::kClean) continue;
    // A torn or corrupt end in one segment ends the walk, and later segments are not read. Records
    // handed on thus have no unreported gap before them.
    return Stop(ScanStop{id, end.offset,
                         end.state == SegmentScanEnd::State::kTorn ? StopKind::kTorn : StopKind::kCorrupt});
  }
  return Stop();
}

}  // namespace

IoResult<SegmentScanEnd> scan_segment_file(const ReadableFile& file, uint64_t length, uint64_t segment_id,
                                           uint64_t offset, bool skip_damaged, const RecordVisitor& visit,
                                           std::vector<DamagedRecord>& damaged, std::optional<uint8_t> only_type) {
  return scan_segment_file_of(file, length, segment_id, offset, skip_damaged, visit, damaged,
                              only_type ? mask_of({*only_type}) : TypeMask{0});
}

IoResult<ScanResult> iter_segment_records(const fs::path& dir, const ScanOptions& options, FileSystem& fsys) {
  ScanResult result;
  TQ_ASSIGN_OR_RETURN(
      result.stop,
      visit_segment_records(
          dir, options, [&result](SegmentRecord&& r) { result.records.push_back(std::move(r)); }, result.damaged, fsys));
  return result;
}

IoResult<std::optional<ScanStop>> visit_segment_records(const fs::path& dir, const ScanOptions& options,
                                                        const RecordVisitor& visit,
                                                        std::vector<DamagedRecord>& damaged, FileSystem& fsys) {
  return walk_segment_files(dir, options, fsys,
                            [&](const ReadableFile& file, uint64_t length, uint64_t id, uint64_t from, bool skip) {
                              return scan_segment_file(file, length, id, from, skip, visit, damaged);
                            });
}

IoResult<std::optional<ScanStop>> visit_segment_record_views(const fs::path& dir, const ScanOptions& options,
                                                             const RecordViewVisitor& visit,
                                                             std::vector<DamagedRecord>& damaged, FileSystem& fsys) {
  // One view serves all records of the walk and is decoded into anew for each, which is why a
  // visitor must not hold on to it.
  RecordView view;
  return walk_segment_files(
      dir, options, fsys, [&](const ReadableFile& file, uint64_t length, uint64_t id, uint64_t from, bool skip) {
        return scan_frames(file, length, id, from, skip, damaged, TypeMask{0},
                           [&](std::span<const uint8_t> framed, uint64_t pos) {
                             if (!decode_record_view(framed, view).ok()) return false;
                             visit(view, id, pos);
                             return true;
                           });
      });
}

IoResult<std::vector<SegmentRecord>> read_segment_records(const fs::path& dir, uint64_t segment_id, FileSystem& fsys) {
  std::vector<SegmentRecord> records;
  // If a read fails midway, the error is returned and the records collected so far are dropped.
  TQ_TRY(visit_segment_file_records(dir, segment_id,
                                    [&records](SegmentRecord&& r) { records.push_back(std::move(r)); }, fsys));
  return records;
}

namespace {

// Hands `scan(file, length)` the file of one Foreground segment whose
// header is valid and names this id; passes over any other file.
template <typename ScanFile>
IoStatus with_foreground_segment(const fs::path& dir, uint64_t segment_id, FileSystem& fsys, const ScanFile& scan) {
  TQ_ASSIGN_OR_RETURN(auto file, open_segment_file(dir, segment_id, fsys));
  TQ_ASSIGN_OR_RETURN(uint64_t length, file->length());
  if (length < kSegmentHeaderBytes) return {};
  std::array<uint8_t, kSegmentHeaderBytes> hb{};
  TQ_TRY(read_exact_at(*file, 0, hb.data(), hb.size()));
  auto header = SegmentHeader::parse(hb);
  // Unlike the directory walk, a bad header is no stop here: the result is success with nothing
  // handed on, the same as for a segment of another kind.
  if (!header.ok() || header->kind != SegmentKind::kForeground || header->segment_id != segment_id) return {};
  // Stays empty, because the scans passed in run with skipping off and end at the first failed
  // CRC.
  std::vector<DamagedRecord> unused;
  // Read errors are passed on, but a torn or corrupt end is dropped, so callers cannot tell a
  // complete segment from one that was cut short.
  TQ_ASSIGN_OR_RETURN(SegmentScanEnd end, scan(*file, length, unused));
  (void)end;
  return {};
}

IoStatus visit_foreground_segment(const fs::path& dir, uint64_t segment_id, TypeMask only,
                                  const RecordVisitor& visit, FileSystem& fsys) {
  return with_foreground_segment(
      dir, segment_id, fsys, [&](const ReadableFile& file, uint64_t length, std::vector<DamagedRecord>& unused) {
        return scan_segment_file_of(file, length, segment_id, kSegmentHeaderBytes, false, visit, unused, only);
      });
}

}  // namespace

IoStatus visit_segment_file_records(const fs::path& dir, uint64_t segment_id, const RecordVisitor& visit, FileSystem& fsys) {
  return visit_foreground_segment(dir, segment_id, 0, visit, fsys);
}

IoStatus visit_segment_file_frames(const fs::path& dir, uint64_t segment_id, const FrameVisitor& visit,
                                   FileSystem& fsys) {
  return with_foreground_segment(
      dir, segment_id, fsys, [&](const ReadableFile& file, uint64_t length, std::vector<DamagedRecord>& unused) {
        // The visitor takes the place of the decoding step, so its false ends the scan as corrupt;
        // that state is then discarded and the caller sees success.
        return scan_frames(file, length, segment_id, kSegmentHeaderBytes, false, unused, TypeMask{0}, visit);
      });
}

IoStatus visit_segment_file_records_of_type(const fs::path& dir, uint64_t segment_id, uint8_t type,
                                            const RecordVisitor& visit, FileSystem& fsys) {
  return visit_foreground_segment(dir, segment_id, mask_of({type}), visit, fsys);
}

IoStatus visit_segment_file_records_of_types(const fs::path& dir, uint64_t segment_id,
                                             std::initializer_list<uint8_t> types, const RecordVisitor& visit,
                                             FileSystem& fsys) {
  return visit_foreground_segment(dir, segment_id, mask_of(types), visit, fsys);
}

IoResult<uint64_t> max_origin_lsn(const fs::path& dir, FileSystem& fsys) {
  uint64_t max_lsn = 0;
  std::vector<DamagedRecord> unused;
  // Only the header is read: the records are viewed in place, never copied.
  TQ_ASSIGN_OR_RETURN(std::optional<ScanStop> stop,
                      visit_segment_record_views(
                          dir, ScanOptions{},
                          [&max_lsn](const RecordView& r, uint64_t, uint64_t) {
                            max_lsn = std::max(max_lsn, r.origin_lsn);
                          },
                          unused, fsys));
  (void)stop;
  return max_lsn;
}

IoResult<std::optional<SegmentRecord>> find_newest_record_of_type(const fs::path& dir, uint8_t type, FileSystem& fsys) {
  TQ_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, list_segment_files(dir, fsys));
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    std::optional<SegmentRecord> newest;
    TQ_TRY(visit_segment_file_records_of_type(dir, *it, type, [&newest](SegmentRecord&& r) {
      // Records arrive in offset order, so each match replaces the one before and the last one in
      // the segment remains. A segment with a torn tail still yields its last match before the
      // tear.
      newest = std::move(r);
    }, fsys));
    if (newest) return newest;
  }
  return std::optional<SegmentRecord>();
}

IoResult<bool> record_starts_at(const fs::path& dir, uint64_t segment_id, uint64_t offset, FileSystem& fsys) {
  TQ_ASSIGN_OR_RETURN(auto file, open_segment_file(dir, segment_id, fsys));
  TQ_ASSIGN_OR_RETURN(uint64_t length, file->length());
  if (offset >= length) return false;
  uint8_t b = 0;
  TQ_TRY(read_exact_at(*file, offset, &b, 1));
  // One byte decides: neither the length nor the CRC is looked at, so true does not mean that a
  // whole record follows.
  return b == kRecordMagic;
}

IoResult<TornSpanProbe> probe_torn_span(const fs::path& dir, uint64_t segment_id, uint64_t offset, FileSystem& fsys) {
  TornSpanProbe probe;
  TQ_ASSIGN_OR_RETURN(auto file, open_segment_file(dir, segment_id, fsys));
  TQ_ASSIGN_OR_RETURN(uint64_t length, file->length());
  probe.bytes_after = offset > length ? 0 : length - offset;
  if (offset >= length || offset + 1 >= length) return probe;

  // The search starts one byte past the torn record's own start, so that record is not a
  // candidate. For offset 100 in a file of 1000 bytes, `bytes_after` is 900 and the window covers
  // 101 to 999.
  const uint64_t window_start = offset + 1;
  const uint64_t window_len = std::min<uint64_t>(length - offset - 1, kProbeMaxBytes);
  const uint64_t window_end = window_start + window_len;
  std::vector<uint8_t> window(static_cast<size_t>(window_len));
  TQ_TRY(read_exact_at(*file, window_start, window.data(), window.size()));
  auto at = [&](uint64_t file_pos) { return window.data() + (file_pos - window_start); };

  uint64_t candidates = 0;
  uint64_t candidate_bytes = 0;
  uint64_t pos = window_start;
  while (pos < window_end) {
    const uint8_t* found = static_cast<const uint8_t*>(std::memchr(at(pos), kRecordMagic, window_end - pos));
    if (!found) break;
    uint64_t c = window_start + static_cast<uint64_t>(found - window.data());
    // The prefix does not fit in the window. If it would fit in the file, the window's limit cut
    // the search short; otherwise the file simply ends here.
    if (c + 5 > window_end) {
      if (c + 5 <= length) probe.exceeded = true;
      break;
    }
    uint32_t t = get_u32(at(c + 1));
    // Nine bytes are the five of the prefix plus the four of the CRC. A magic byte with an
    // impossible length is taken as ordinary data, and the search resumes at the next byte.
    if (t < 9 || c + t > length) {
      pos = c + 1;
      continue;
    }
    if (c + t > window_end) {
      probe.exceeded = true;
      break;
    }
    ++candidates;
    candidate_bytes += t;
    // Candidates may overlap, since a failed one advances the search by a single byte, so their
    // summed lengths can far exceed the window. Both limits bound the checksum work: candidate
    // 4096 is still checked, 4097 ends the probe.
    if (candidates > kProbeMaxCandidates || candidate_bytes > kProbeMaxBytes) {
      probe.exceeded = true;
      break;
    }
    std::span<const uint8_t> framed(at(c), t);
    bool good = false;
    if (check_record_crc(framed).ok()) {
      auto rec = decode_record(framed);
      if (rec.ok() && rec->total_length == t) {
        good = true;
        SegmentRecord sr;
        sr.record = std::move(rec).value();
        sr.bytes.assign(framed.begin(), framed.end());
        sr.segment_id = segment_id;
        sr.offset = c;
        probe.records.push_back(std::move(sr));
        if (!probe.first_good_offset) probe.first_good_offset = c;
      }
    }
    // After a good record the search jumps over its body, so magic bytes inside it are not tried.
    // After a bad one it moves one byte, as the claimed length may be wrong and hide a real
    // record.
    pos = good ? c + t : c + 1;
  }
  // Bytes beyond the window were not searched, so the result is marked incomplete even if the loop
  // ended normally.
  if (window_end < length) probe.exceeded = true;
  return probe;
}

IoResult<bool> probe_damaged_length(const fs::path& dir, uint64_t segment_id, uint64_t offset, FileSystem& fsys) {
  TQ_ASSIGN_OR_RETURN(auto file, open_segment_file(dir, segment_id, fsys));
  TQ_ASSIGN_OR_RETURN(uint64_t length, file->length());
  uint64_t r = offset > length ? 0 : length - offset;
  if (r < 9 || r > kProbeMaxBytes) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(r));
  TQ_TRY(read_exact_at(*file, offset, bytes.data(), bytes.size()));
  if (bytes[0] != kRecordMagic) return false;

  // Possible ends of the record, tried in this order: the end of the file, then each later magic
  // byte, where a following record might begin. Starting at 9 leaves room for the prefix and the
  // CRC.
  std::vector<uint64_t> ends{r};
  for (uint64_t i = 9; i < r; ++i)
    if (bytes[i] == kRecordMagic) ends.push_back(i);
  uint64_t tried = 0;
  uint64_t tried_bytes = 0;
  for (uint64_t e : ends) {
    ++tried;
    tried_bytes += e;
    // Each try costs a copy and a checksum of e bytes, so the sum is bounded too. If the file's
    // remainder is exactly 67108864 bytes, the first try uses up the budget and a second returns
    // false.
    if (tried > kProbeMaxCandidates || tried_bytes > kProbeMaxBytes) return false;
    std::vector<uint8_t> candidate(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(e));
    // The supposed length is written into a copy, leaving `bytes` unchanged for the next try. The
    // stored CRC covers the length field, so it matches only if this length is the one the record
    // was written with.
    set_u32(candidate.data() + 1, static_cast<uint32_t>(e));
    if (base::crc32c(candidate.data(), e - 4) != get_u32(candidate.data() + e - 4)) continue;
    auto rec = decode_record(candidate);
    if (rec.ok() && rec->total_length == e) return true;
  }
  return false;
}

}  // namespace tq::store
