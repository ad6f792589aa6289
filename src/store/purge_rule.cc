/*
 * Decides whether a forgotten memory record has outlived its retention window, and if so which
 * incoming edges its purge has to deal with. The tombstone_purge_check forms fetch a record, from
 * a segment directory or through window readers, and the tombstone_purge_check_of forms reduce an
 * owned record or a view to a read status and a data body pointer. Everything then meets in
 * purge_check_of, which sorts out read errors, asks content_due about the age and collects the
 * edges.
 */
#include "store/purge_rule.h"

#include "store/segment_reader.h"

namespace tq::store {

namespace {

template <class Body>
bool content_due(const Body& body, uint64_t now, const RetentionWindows& windows, const RecordDocuments& documents) {
  // Without a deletion time there is no age to measure, so the content is kept whatever the
  // windows are.
  if (!body.header.deleted_at) return false;
  uint64_t window = windows.for_origin(forgotten_origin(body, documents));
  // The bound is inclusive: with a window of 86400000 ms, content deleted at 1000 is due from
  // 86401000 on. A deletion time in the future counts as 0 elapsed, which is due only for a window
  // of 0.
  return elapsed_ms(now, *body.header.deleted_at) >= window;
}

// The check of a record read: `read` its error, `data` its data body (none
// for a commit or evict record).
template <class Body>
EngineResult<PurgeCheck> purge_check_of(const EngineStatus& read, const Body* data, const IndexEntry& entry,
                                        uint64_t now, const RetentionWindows& windows,
                                        const RecordDocuments& documents) {
  PurgeCheck check;
  if (!read.ok()) {
    // A bad checksum is an answer about this record, not a failure of the check.
    if (read.error().is(EngineError::Kind::CrcMismatch)) {
      check.outcome = PurgeCheck::Outcome::kUnreadable;
      return check;
    }
    return make_err(read.error());
  }
  // The index entry decides type and deletion here; the record's own deleted flag is not
  // consulted.
  if (!data || entry.record_type != record_type::kMemory || !entry.deleted) return check;
  if (!content_due(*data, now, windows, documents)) return check;
  check.outcome = PurgeCheck::Outcome::kPurgeable;
  // An edge section that does not read decodes to no edges, and the record is still purgeable.
  if (const auto* incoming = data->find(SectionKind::EdgesIn))
    for (EdgeRef& edge : documents.decode_edges(incoming->bytes))
      if (edge.relation != "supersedes") check.incoming_edges.push_back(std::move(edge));
  return check;
}

}  // namespace

bool forgotten_content_due(const DataBody& body, uint64_t now, const RetentionWindows& windows,
                           const RecordDocuments& documents) {
  return content_due(body, now, windows, documents);
}

bool forgotten_content_due(const DataView& body, uint64_t now, const RetentionWindows& windows,
                           const RecordDocuments& documents) {
  return content_due(body, now, windows, documents);
}

EngineResult<PurgeCheck> tombstone_purge_check_of(const EngineResult<SegmentRecord>& read, const IndexEntry& entry,
                                                  uint64_t now, const RetentionWindows& windows,
                                                  const RecordDocuments& documents) {
  // The body type is spelled out because it cannot be deduced from nullptr.
  if (!read.ok()) return purge_check_of<DataBody>(make_err(read.error()), nullptr, entry, now, windows, documents);
  return purge_check_of(EngineStatus{}, as_data(read->record.body), entry, now, windows, documents);
}

EngineResult<PurgeCheck> tombstone_purge_check_of(const EngineStatus& read, const RecordView& record,
                                                  const IndexEntry& entry, uint64_t now,
                                                  const RetentionWindows& windows, const RecordDocuments& documents) {
  return purge_check_of(read, read.ok() && record.is_data ? &record.data : nullptr, entry, now, windows, documents);
}

EngineResult<PurgeCheck> tombstone_purge_check(const fs::path& dir, const IndexEntry& entry, uint64_t now,
                                               const RetentionWindows& windows, const RecordDocuments& documents, FileSystem& fsys) {
  return tombstone_purge_check_of(read_segment_bytes(dir, entry.segment_id, entry.offset, fsys), entry, now, windows, documents);
}

EngineResult<PurgeCheck> tombstone_purge_check(SegmentWindowReaders& reads, const IndexEntry& entry, uint64_t now,
                                               const RetentionWindows& windows, const RecordDocuments& documents) {
  return tombstone_purge_check_of(reads.read(entry.segment_id, entry.offset), entry, now, windows, documents);
}

}  // namespace tq::store
