// Measuring sealed segments against the key index without rewriting
// anything: per segment, the bytes its indexed records take (live, stubs,
// forgotten content), what is left unreferenced, the bytes placed in the
// wrong temperature class, and when its forgotten content passes its
// retention. Reads the five framing bytes of each indexed record through its
// own handle, and whole forgotten records (through the shared record reader)
// only when the key index's cached classification of the segment is out of
// date; stores fresh classifications in that cache. The caller holds the
// store lock, or measures a snapshot of the index.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/engine_error.h"
#include "store/file_system.h"
#include "store/key_index.h"
#include "store/purge_rule.h"
#include "store/record_documents.h"
#include "workers/worker_pool.h"

namespace tq::store {

struct SegmentMeasurement {
  // When some forgotten record still holds content: the earliest time one
  // of them passes its window, and the time all of them have.
  std::optional<uint64_t> first_purge_at;
  std::optional<uint64_t> last_purge_at;
  uint64_t payload_bytes = 0;  // file length less the segment header
  uint64_t live_bytes = 0;     // indexed records not marked deleted
  uint64_t stub_bytes = 0;
  uint64_t forgotten_bytes = 0;
  uint64_t unsorted_forgotten_bytes = 0;
  uint64_t indexed_records = 0;
  uint64_t misplaced_bytes = 0;
  bool purge_due = false;  // only with the purge check on

  uint64_t kept_bytes() const { return live_bytes + stub_bytes + forgotten_bytes; }
  uint64_t relocation_cost() const { return kept_bytes() + unsorted_forgotten_bytes; }
  bool operator==(const SegmentMeasurement&) const = default;
};

using SegmentMeasurements = std::map<uint64_t, SegmentMeasurement>;

// An index entry as a walk of the key index found it, with its place there
// (KeyIndex::replace_at): later passes over many entries read these copies,
// side by side, instead of chasing each entry into the index's memory.
using IndexSlot = KeyIndex::Map::value_type;
struct IndexedRecord {
  ObjectKey key;
  IndexEntry entry;
  const IndexSlot* slot = nullptr;
};
// The key index's entries of each measured segment, in file order.
using SegmentEntries = std::unordered_map<uint64_t, std::vector<IndexedRecord>>;

// Puts one segment's entries in file order (by offset).
void sort_in_file_order(std::vector<IndexedRecord>& records);

// The index's entries in each of the segments `sorted_ids` names (ascending),
// one list per id in that order, each in the index's order: one walk of the
// whole index.
std::vector<std::vector<IndexedRecord>> entries_of_segments(const KeyIndex& index,
                                                            const std::vector<uint64_t>& sorted_ids);

// Hot (false) or cold (true) per key, as a placement plan gives it.
using ColdFlags = std::unordered_map<ObjectKey, bool, ObjectKeyHash>;
// The class of each segment a placement pass wrote (true: cold).
using SegmentClasses = std::map<uint64_t, bool>;

struct MeasureOptions {
  uint64_t now_ms = 0;
  RetentionWindows windows;
  // Both given: misplaced bytes are counted for the classed segments.
  const ColdFlags* plan = nullptr;
  const SegmentClasses* segment_classes = nullptr;
  // Computes purge_due, and makes an unreadable forgotten memory record
  // (other than a CRC mismatch) fail the measurement.
  bool purge_check = false;
  // Given: receives each measured segment's entries, so that a pass which
  // measures first need not walk the whole index a second time. Valid while
  // the index's change stamp holds.
  SegmentEntries* entries = nullptr;
  // Given: segments are measured side by side on its threads, and the walk
  // of the index is split among them. The measurements, the entries handed
  // over, the cache's contents and the error are those measuring without it
  // gives.
  workers::WorkerPool* pool = nullptr;
};

// One measurement per requested segment. Fails with Truncated or Corrupt
// when an indexed offset holds no record frame, and with Io when a segment
// cannot be opened, sized or read.
EngineResult<SegmentMeasurements> measure_sealed_segments(const fs::path& dir, std::span<const uint64_t> segment_ids,
                                                          const KeyIndex& index, const MeasureOptions& options,
                                                          const RecordDocuments& documents, FileSystem& fsys);

// The forgotten-record classification of a set of forgotten records, as the
// cache keeps it: `origin` none counts as stub bytes.
void add_forgotten_record(ForgottenSegmentStats& stats, uint64_t framed_length,
                          const std::optional<RecordOriginClass>& origin);

}  // namespace tq::store
