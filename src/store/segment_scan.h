// Reading records by scanning: the records of the segments in order from a
// position, stopping at the first record that cannot be accepted (torn or
// corrupt), plus the lookups built on scanning (newest record of a type,
// highest origin LSN, whether a record starts at an offset) and the two
// bounded probes that recovery runs after a torn record. Scans open their own
// handles, never the shared cache's.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/engine_error.h"
#include "store/segment_reader.h"

namespace tq::store {

inline constexpr uint64_t kProbeMaxBytes = 67108864;
inline constexpr uint64_t kProbeMaxCandidates = 4096;

struct LogPosition {
  uint64_t segment_id = 0;
  uint64_t offset = 0;

  auto operator<=>(const LogPosition&) const = default;
};

enum class StopKind : uint8_t { kTorn, kCorrupt };

struct ScanStop {
  uint64_t segment_id = 0;
  uint64_t offset = 0;
  StopKind kind = StopKind::kTorn;

  bool operator==(const ScanStop&) const = default;
};

// A record skipped because its CRC failed where skipping was allowed.
struct DamagedRecord {
  uint64_t segment_id = 0;
  uint64_t offset = 0;
  uint64_t length = 0;

  auto operator<=>(const DamagedRecord&) const = default;
};

struct ScanOptions {
  std::optional<LogPosition> start;
  // Skip records whose CRC fails (their declared length lies inside the file),
  // except in `protected_segment`.
  bool skip_damaged = false;
  std::optional<uint64_t> protected_segment;
  // Compaction-output segments to read; others of that kind are passed over.
  std::set<uint64_t> include_outputs;
};

struct ScanResult {
  std::vector<SegmentRecord> records;
  std::vector<DamagedRecord> damaged;
  std::optional<ScanStop> stop;  // none: every segment ended cleanly
};

IoResult<ScanResult> iter_segment_records(const fs::path& dir, const ScanOptions& options, FileSystem& fsys);

// Receives each accepted record in log order. Scans built on it hold one
// record at a time, so their memory does not grow with the log.
using RecordVisitor = std::function<void(SegmentRecord&&)>;

// The same scan as iter_segment_records, handing each record to `visit`
// instead of collecting them; returns where the scan stopped.
IoResult<std::optional<ScanStop>> visit_segment_records(const fs::path& dir, const ScanOptions& options,
                                                        const RecordVisitor& visit,
                                                        std::vector<DamagedRecord>& damaged, FileSystem& fsys);

// The same scan again, each accepted record handed on as a view of the
// scan's buffer (valid only during the call) with its segment and offset:
// for scans that read a record's header or a section and keep nothing, so
// that no record is copied.
using RecordViewVisitor = std::function<void(const RecordView&, uint64_t segment_id, uint64_t offset)>;
IoResult<std::optional<ScanStop>> visit_segment_record_views(const fs::path& dir, const ScanOptions& options,
                                                             const RecordViewVisitor& visit,
                                                             std::vector<DamagedRecord>& damaged, FileSystem& fsys);

// How a scan of one segment file from an offset ended.
struct SegmentScanEnd {
  enum class State : uint8_t { kClean, kTorn, kCorrupt };
  State state = State::kClean;
  uint64_t offset = 0;  // of the torn or corrupt record
};

// Scans one open segment file of length `length` from `offset`, appending the
// accepted records (and skipped damaged ones when allowed).
IoResult<SegmentScanEnd> scan_segment_file(const ReadableFile& file, uint64_t length, uint64_t segment_id,
                                           uint64_t offset, bool skip_damaged, std::vector<SegmentRecord>& records,
                                           std::vector<DamagedRecord>& damaged);

// As above, handing each accepted record to `visit`. With `only_type`, the
// records of other known types are checked (framing and CRC) and stepped
// over without being decoded or handed on: a search for one type of record
// costs a checksum per other record, not a decode and a copy.
IoResult<SegmentScanEnd> scan_segment_file(const ReadableFile& file, uint64_t length, uint64_t segment_id,
                                           uint64_t offset, bool skip_damaged, const RecordVisitor& visit,
                                           std::vector<DamagedRecord>& damaged,
                                           std::optional<uint8_t> only_type = std::nullopt);

// The records of one Foreground segment whose header is valid and names this
// id, up to its first torn or corrupt record; nothing for any other file.
IoResult<std::vector<SegmentRecord>> read_segment_records(const fs::path& dir, uint64_t segment_id, FileSystem& fsys);
IoStatus visit_segment_file_records(const fs::path& dir, uint64_t segment_id, const RecordVisitor& visit, FileSystem& fsys);
// The same walk handing on every record as its framed bytes, viewed where
// the walk's read-ahead holds them (valid only during the call), with its
// offset: for a pass that reads every record's header and keeps only a few
// records whole. The walk ends where `visit` answers false, as it ends at a
// record that does not decode.
using FrameVisitor = std::function<bool(std::span<const uint8_t> framed, uint64_t offset)>;
IoStatus visit_segment_file_frames(const fs::path& dir, uint64_t segment_id, const FrameVisitor& visit,
                                   FileSystem& fsys);
// The same walk handing on only the records of one type.
IoStatus visit_segment_file_records_of_type(const fs::path& dir, uint64_t segment_id, uint8_t type,
                                            const RecordVisitor& visit, FileSystem& fsys);
// The same walk handing on only the records of the given types, so that
// searches for several types of record share one walk.
IoStatus visit_segment_file_records_of_types(const fs::path& dir, uint64_t segment_id,
                                             std::initializer_list<uint8_t> types, const RecordVisitor& visit,
                                             FileSystem& fsys);

// The largest origin LSN read from the Foreground segments before the scan
// stopped (0 for none).
IoResult<uint64_t> max_origin_lsn(const fs::path& dir, FileSystem& fsys);

// The newest record of the type, newest segment first (sections as stored).
IoResult<std::optional<SegmentRecord>> find_newest_record_of_type(const fs::path& dir, uint8_t record_type, FileSystem& fsys);

// Whether the byte at the offset is a record's magic (false at or past the end).
IoResult<bool> record_starts_at(const fs::path& dir, uint64_t segment_id, uint64_t offset, FileSystem& fsys);

// What follows a torn record: the complete records found among at most 64 MiB
// after it, and whether the probe's limits cut the search short.
struct TornSpanProbe {
  std::optional<uint64_t> first_good_offset;
  std::vector<SegmentRecord> records;
  uint64_t bytes_after = 0;
  bool exceeded = false;
};
IoResult<TornSpanProbe> probe_torn_span(const fs::path& dir, uint64_t segment_id, uint64_t offset, FileSystem& fsys);

// Whether the torn record at the offset is intact except for its length field.
IoResult<bool> probe_damaged_length(const fs::path& dir, uint64_t segment_id, uint64_t offset, FileSystem& fsys);

}  // namespace tq::store
