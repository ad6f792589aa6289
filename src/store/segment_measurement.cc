#include "store/segment_measurement.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>
#include <unordered_set>
#include <vector>

#include "store/coding.h"
#include "workers/pieces.h"
#include "store/segment_file.h"
#include "store/segment_reader.h"

namespace tq::store {

namespace {

constexpr size_t kFramingWindowBytes = 65536;

struct Tombstone {
  uint64_t offset = 0;
  uint8_t record_type = 0;
  uint64_t length = 0;
};

uint64_t saturating_sum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The five framing bytes of records read in offset order, served from a
// window so that a dense segment costs a few reads.
class FramingReader {
 public:
  FramingReader(const ReadableFile& file, uint64_t length) : file_(file), length_(length) {}

  IoResult<const uint8_t*> prefix(uint64_t offset) {
    if (offset < start_ || offset + 5 > start_ + buf_.size()) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(kFramingWindowBytes, length_ - offset));
      buf_.resize(want);
      TQ_TRY(read_exact_at(file_, offset, buf_.data(), want));
      start_ = offset;
    }
    return buf_.data() + (offset - start_);
  }

 private:
  const ReadableFile& file_;
  uint64_t length_;
  uint64_t start_ = 0;
  std::vector<uint8_t> buf_;
};

// The place of each wanted segment id in their sorted list, asked once per
// index entry. Segment ids are handed out in sequence, so the wanted ones
// nearly always lie close together and a table over their span answers
// without a branch on the ids; a wide span is searched instead.
class WantedPlaces {
 public:
  static constexpr size_t kNotWanted = SIZE_MAX;
  explicit WantedPlaces(const std::vector<uint64_t>& sorted) : sorted_(sorted) {
    if (sorted.empty()) return;
    first_ = sorted.front();
    const uint64_t span = sorted.back() - first_ + 1;
    if (span > kMaxTableSpan) return;
    table_.assign(static_cast<size_t>(span), kNotWanted);
    for (size_t i = 0; i < sorted.size(); ++i) table_[static_cast<size_t>(sorted[i] - first_)] = i;
  }

  size_t of(uint64_t segment_id) const {
    if (!table_.empty()) {
      const uint64_t at = segment_id - first_;  // wraps for ids below the first
      return at < table_.size() ? table_[static_cast<size_t>(at)] : kNotWanted;
    }
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), segment_id);
    return it != sorted_.end() && *it == segment_id ? static_cast<size_t>(it - sorted_.begin()) : kNotWanted;
  }

 private:
  static constexpr uint64_t kMaxTableSpan = 1 << 16;
  const std::vector<uint64_t>& sorted_;
  uint64_t first_ = 0;
  std::vector<size_t> table_;
};

// Reads every noted forgotten record; none when one could not be read, so
// that the result must not be cached.
EngineResult<std::pair<ForgottenSegmentStats, bool>> classify_tombstones(const fs::path& dir, uint64_t segment_id,
                                                                         const std::vector<Tombstone>& tombstones,
                                                                         bool purge_check,
                                                                         const RecordDocuments& documents, FileSystem& fsys) {
  ForgottenSegmentStats stats;
  bool cacheable = true;
  stats.records = tombstones.size();
  SegmentWindowReader reader(dir, segment_id, fsys);
  for (const Tombstone& t : tombstones) {
    auto read = reader.read(t.offset);
    if (!read.ok()) {
      if (purge_check && !read.error().is(EngineError::Kind::CrcMismatch) && t.record_type == record_type::kMemory)
        return make_err(std::move(read).error());
      stats.stub_bytes += t.length;
      cacheable = false;
      continue;
    }
    add_forgotten_record(stats, t.length, classify_record_origin(t.record_type, read->record, documents));
  }
  return std::make_pair(stats, cacheable);
}

}  // namespace

namespace {

// Sorts keyed records by offset: by the offsets' digits, low to high, as
// only the bits any offset uses: a segment's offsets fit in a few digits,
// and each digit is one pass.
template <typename Keyed>
void sort_by_offset(std::vector<Keyed>& keyed, uint64_t highest) {
  constexpr unsigned kDigitBits = 11;
  constexpr size_t kDigitValues = size_t{1} << kDigitBits;
  std::vector<Keyed> spare(keyed.size());
  std::vector<size_t> starts(kDigitValues);
  const unsigned used_bits = static_cast<unsigned>(std::bit_width(highest));
  for (unsigned shift = 0; shift < used_bits; shift += kDigitBits) {
    std::fill(starts.begin(), starts.end(), 0);
    for (const Keyed& k : keyed) ++starts[(k.offset >> shift) & (kDigitValues - 1)];
    size_t next = 0;
    for (size_t& start : starts) next += std::exchange(start, next);
    for (const Keyed& k : keyed) spare[starts[(k.offset >> shift) & (kDigitValues - 1)]++] = k;
    keyed.swap(spare);
  }
}

// One segment's lists from every piece of a split walk, joined in file
// order and freed from the pieces: the offsets are sorted with the places
// of their records, and each record is copied once, to its sorted place.
std::vector<IndexedRecord> join_in_file_order(std::vector<std::vector<std::vector<IndexedRecord>>>& by_piece,
                                              size_t place) {
  struct Keyed {
    uint64_t offset;
    const IndexedRecord* from;
  };
  std::vector<Keyed> keyed;
  size_t total = 0;
  for (const auto& lists : by_piece) total += lists[place].size();
  keyed.reserve(total);
  uint64_t highest = 0;
  for (const auto& lists : by_piece)
    for (const IndexedRecord& r : lists[place]) {
      keyed.push_back(Keyed{r.entry.offset, &r});
      highest = std::max(highest, r.entry.offset);
    }
  sort_by_offset(keyed, highest);
  std::vector<IndexedRecord> joined;
  joined.reserve(total);
  for (const Keyed& k : keyed) joined.push_back(*k.from);
  for (auto& lists : by_piece) std::vector<IndexedRecord>().swap(lists[place]);
  return joined;
}

}  // namespace

void sort_in_file_order(std::vector<IndexedRecord>& records) {
  // Sorted as offsets with their places, then gathered once: cheaper than
  // moving whole records at every step of the sort.
  struct Keyed {
    uint64_t offset;
    size_t at;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(records.size());
  bool sorted = true;
  uint64_t highest = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const uint64_t offset = records[i].entry.offset;
    keyed.push_back(Keyed{offset, i});
    highest = std::max(highest, offset);
    if (i > 0 && offset < records[i - 1].entry.offset) sorted = false;
  }
  if (sorted) return;
  sort_by_offset(keyed, highest);
  // Gathered in place, a cycle of the permutation at a time, so that no
  // second list of fresh memory is written: `at` of a place already filled
  // is set to the place itself.
  for (size_t start = 0; start < keyed.size(); ++start) {
    if (keyed[start].at == start) continue;
    IndexedRecord first = records[start];
    size_t to = start;
    while (keyed[to].at != start) {
      const size_t from = keyed[to].at;
      records[to] = records[from];
      keyed[to].at = to;
      to = from;
    }
    records[to] = first;
    keyed[to].at = to;
  }
}

std::vector<std::vector<IndexedRecord>> entries_of_segments(const KeyIndex& index,
                                                            const std::vector<uint64_t>& sorted_ids) {
  // Gathered by the wanted segment's place, each list with room for twice
  // its share of the index, so that the walk neither looks a list up nor
  // grows a list of a segment that holds up to twice as many entries as the
  // average: room reserved and never written costs no memory.
  std::vector<std::vector<IndexedRecord>> by_segment(sorted_ids.size());
  const size_t share = index.size() / std::max<size_t>(sorted_ids.size(), 1) + 1;
  for (auto& list : by_segment) list.reserve(2 * share);
  const WantedPlaces places(sorted_ids);
  for (const IndexSlot& slot : index.entries())
    if (const size_t at = places.of(slot.second.segment_id); at != WantedPlaces::kNotWanted)
      by_segment[at].push_back(IndexedRecord{slot.first, slot.second, &slot});
  return by_segment;
}

void add_forgotten_record(ForgottenSegmentStats& stats, uint64_t framed_length,
                          const std::optional<RecordOriginClass>& origin) {
  if (!origin) {
    stats.stub_bytes += framed_length;
    return;
  }
  stats.forgotten_bytes += framed_length;
  if (origin->deleted_at) stats.deleted_at[static_cast<size_t>(origin->origin)].note(*origin->deleted_at);
}

namespace {

// What measuring one segment gives: its figures, and the classification of
// its forgotten records when it was read afresh and may be cached.
struct SegmentOutcome {
  SegmentMeasurement measurement;
  std::optional<ForgottenSegmentStats> to_cache;
};

EngineResult<SegmentOutcome> measure_segment(const fs::path& dir, uint64_t id, const std::vector<IndexedRecord>& located,
                                             const KeyIndex& index, const MeasureOptions& options,
                                             const RecordDocuments& documents, FileSystem& fsys) {
  auto file = open_segment_file(dir, id, fsys);
  if (!file.ok()) return make_err(EngineError::io(file.error()));
  auto length = (*file)->length();
  if (!length.ok()) return make_err(EngineError::io(length.error()));
  SegmentOutcome outcome;
  SegmentMeasurement& m = outcome.measurement;
  m.payload_bytes = *length > kSegmentHeaderBytes ? *length - kSegmentHeaderBytes : 0;

  std::optional<bool> segment_cold;
  if (options.plan && options.segment_classes)
    if (auto it = options.segment_classes->find(id); it != options.segment_classes->end()) segment_cold = it->second;

  FramingReader reader(**file, *length);
  uint64_t indexed_bytes = 0;
  uint64_t tombstone_bytes = 0;
  std::vector<Tombstone> tombstones;
  for (const IndexedRecord& l : located) {
    const IndexEntry& entry = l.entry;
    const uint64_t offset = entry.offset;
    if (offset > UINT64_MAX - 5 || *length < offset + 5)
      return make_err(
          EngineError::truncated("measure_sealed_segments: indexed offset leaves no room for a framing prefix"));
    auto prefix = reader.prefix(offset);
    if (!prefix.ok()) return make_err(EngineError::io(prefix.error()));
    if ((*prefix)[0] != kRecordMagic)
      return make_err(EngineError::corrupt("measure_sealed_segments: bad magic at an indexed offset"));
    const uint64_t t = get_u32(*prefix + 1);
    ++m.indexed_records;
    indexed_bytes += t;
    if (entry.deleted) {
      tombstones.push_back(Tombstone{offset, entry.record_type, t});
      tombstone_bytes += t;
    }
    if (segment_cold) {
      auto flag = options.plan->find(l.key);
      bool misplaced = flag == options.plan->end() ? *segment_cold : flag->second != *segment_cold;
      if (misplaced) m.misplaced_bytes += t;
    }
  }

  std::optional<ForgottenSegmentStats> stats = index.segment_stats()->get(id);
  if (!stats || stats->records != tombstones.size() || stats->total_bytes() != tombstone_bytes) {
    TQ_ASSIGN_OR_RETURN(auto classified, classify_tombstones(dir, id, tombstones, options.purge_check, documents, fsys));
    stats = classified.first;
    if (classified.second) outcome.to_cache = *stats;
  }

  m.live_bytes = indexed_bytes - tombstone_bytes;
  m.stub_bytes = stats->stub_bytes;
  m.forgotten_bytes = stats->forgotten_bytes;
  m.unsorted_forgotten_bytes = stats->unsorted_forgotten_bytes;
  for (size_t c = 0; c < kRecordOriginCount; ++c) {
    const DeletedAtRange& range = stats->deleted_at[c];
    if (!range.oldest) continue;
    const uint64_t window = options.windows.for_origin(static_cast<RecordOrigin>(c));
    const uint64_t first = saturating_sum(*range.oldest, window);
    const uint64_t last = saturating_sum(*range.newest, window);
    m.first_purge_at = m.first_purge_at ? std::min(*m.first_purge_at, first) : first;
    m.last_purge_at = m.last_purge_at ? std::max(*m.last_purge_at, last) : last;
    if (options.purge_check && elapsed_ms(options.now_ms, *range.oldest) >= window) m.purge_due = true;
  }
  return outcome;
}

// Folds one segment's outcome in, as the serial loop does after it.
void keep_outcome(uint64_t id, SegmentOutcome& outcome, std::vector<IndexedRecord>& located, const KeyIndex& index,
                  const MeasureOptions& options, SegmentMeasurements& out) {
  if (outcome.to_cache) index.segment_stats()->put(id, *outcome.to_cache);
  out[id] = outcome.measurement;
  if (options.entries) (*options.entries)[id] = std::move(located);
}

// The index's entries of the wanted segments gathered by several threads,
// each over its own range of the hash map's buckets: per piece, one list per
// wanted place. A bucket's entries are reached through its local iterators,
// which rehash each key to find the bucket's end; the hash is cheap beside
// the cache miss on each entry, which the threads now take side by side.
std::vector<std::vector<std::vector<IndexedRecord>>> entries_by_piece(const KeyIndex& index,
                                                                      const std::vector<uint64_t>& sorted_ids,
                                                                      workers::WorkerPool& pool) {
  constexpr size_t kBucketsPerPiece = 16384;
  const KeyIndex::Map& map = index.entries();
  const size_t buckets = map.bucket_count();
  const size_t pieces = pool.pieces_for(buckets, kBucketsPerPiece);
  std::vector<std::vector<std::vector<IndexedRecord>>> by_piece(pieces);
  const size_t share = index.size() / (pieces * std::max<size_t>(sorted_ids.size(), 1)) + 1;
  const WantedPlaces places(sorted_ids);
  pool.run(pieces, [&](size_t p) {
    std::vector<std::vector<IndexedRecord>>& lists = by_piece[p];
    lists.resize(sorted_ids.size());
    for (auto& list : lists) list.reserve(2 * share);
    const size_t last = buckets * (p + 1) / pieces;
    for (size_t b = buckets * p / pieces; b < last; ++b)
      for (auto it = map.begin(b); it != map.end(b); ++it)
        if (const size_t at = places.of(it->second.segment_id); at != WantedPlaces::kNotWanted)
          lists[at].push_back(IndexedRecord{it->first, it->second, &*it});
  });
  return by_piece;
}

// Each segment measured as one task on the pool, then folded in the given
// order: the first failing segment in that order decides the error, and
// only the segments before it are kept or cached, as in the serial loop.
// Offsets are unique within a segment, so the lists joined in file order
// equal the serial walk's once sorted.
EngineResult<SegmentMeasurements> measure_on_pool(const fs::path& dir, std::span<const uint64_t> segment_ids,
                                                  const std::vector<uint64_t>& wanted, const KeyIndex& index,
                                                  const MeasureOptions& options, const RecordDocuments& documents,
                                                  FileSystem& fsys, workers::WorkerPool& pool) {
  auto by_piece = entries_by_piece(index, wanted, pool);
  const size_t n = segment_ids.size();
  std::vector<std::vector<IndexedRecord>> located(n);
  std::vector<std::optional<EngineResult<SegmentOutcome>>> outcomes(n);
  // Segments after the first that failed are not read.
  workers::FirstEnd first_failed(n);
  pool.run(n, [&](size_t i) {
    const uint64_t id = segment_ids[i];
    const size_t place = static_cast<size_t>(std::lower_bound(wanted.begin(), wanted.end(), id) - wanted.begin());
    located[i] = join_in_file_order(by_piece, place);
    if (first_failed.passed(i)) return;
    outcomes[i] = measure_segment(dir, id, located[i], index, options, documents, fsys);
    if (!outcomes[i]->ok()) first_failed.note(i);
  });
  SegmentMeasurements out;
  for (size_t i = 0; i < n; ++i) {
    EngineResult<SegmentOutcome>& outcome = *outcomes[i];
    if (!outcome.ok()) return make_err(std::move(outcome).error());
    keep_outcome(segment_ids[i], *outcome, located[i], index, options, out);
  }
  return out;
}

}  // namespace

EngineResult<SegmentMeasurements> measure_sealed_segments(const fs::path& dir, std::span<const uint64_t> segment_ids,
                                                          const KeyIndex& index, const MeasureOptions& options,
                                                          const RecordDocuments& documents, FileSystem& fsys) {
  // Asked once per index entry: a sorted list of a few ids answers faster
  // than a hash set.
  std::vector<uint64_t> wanted(segment_ids.begin(), segment_ids.end());
  std::sort(wanted.begin(), wanted.end());
  // A segment named twice is measured as the serial loop measures it.
  const bool distinct = std::adjacent_find(wanted.begin(), wanted.end()) == wanted.end();
  if (options.pool && distinct)
    return measure_on_pool(dir, segment_ids, wanted, index, options, documents, fsys, *options.pool);

  std::vector<std::vector<IndexedRecord>> by_segment = entries_of_segments(index, wanted);
  SegmentMeasurements out;
  for (uint64_t id : segment_ids) {
    auto place = std::lower_bound(wanted.begin(), wanted.end(), id);
    std::vector<IndexedRecord>& located = by_segment[static_cast<size_t>(place - wanted.begin())];
    sort_in_file_order(located);
    TQ_ASSIGN_OR_RETURN(SegmentOutcome outcome, measure_segment(dir, id, located, index, options, documents, fsys));
    keep_outcome(id, outcome, located, index, options, out);
  }
  return out;
}

}  // namespace tq::store
