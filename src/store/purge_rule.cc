#include "store/purge_rule.h"

#include "store/segment_reader.h"

namespace tq::store {

bool forgotten_content_due(const DataBody& body, uint64_t now, const RetentionWindows& windows,
                           const RecordDocuments& documents) {
  if (!body.header.deleted_at) return false;
  uint64_t window = windows.for_origin(forgotten_origin(body, documents));
  return elapsed_ms(now, *body.header.deleted_at) >= window;
}

EngineResult<PurgeCheck> tombstone_purge_check_of(const EngineResult<SegmentRecord>& read, const IndexEntry& entry,
                                                  uint64_t now, const RetentionWindows& windows,
                                                  const RecordDocuments& documents) {
  PurgeCheck check;
  if (!read.ok()) {
    if (read.error().is(EngineError::Kind::CrcMismatch)) {
      check.outcome = PurgeCheck::Outcome::kUnreadable;
      return check;
    }
    return make_err(read.error());
  }
  const DataBody* data = as_data(read->record.body);
  if (!data || entry.record_type != record_type::kMemory || !entry.deleted) return check;
  if (!forgotten_content_due(*data, now, windows, documents)) return check;
  check.outcome = PurgeCheck::Outcome::kPurgeable;
  if (const Section* incoming = data->find(SectionKind::EdgesIn))
    for (EdgeRef& edge : documents.decode_edges(incoming->bytes))
      if (edge.relation != "supersedes") check.incoming_edges.push_back(std::move(edge));
  return check;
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
