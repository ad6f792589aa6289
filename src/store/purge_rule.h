// The retention rule for forgotten memories: how long a forgotten record
// keeps its content before compaction may cut it down to a stub, by what the
// record held (a hand-saved memory, a connector piece, or compressed content
// of unknown origin), and the check of one forgotten record against it.
// Reads one record through the shared record reader; writes nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/engine_error.h"
#include "store/file_system.h"
#include "store/key_index.h"
#include "store/record_documents.h"

namespace tq::store {

class SegmentWindowReaders;
struct SegmentRecord;

// The windows the daemon's hourly pass and the storage report use.
inline constexpr uint64_t kDefaultForgottenRetentionMs = 2592000000;  // 30 days
inline constexpr uint64_t kDefaultConnectorRetentionMs = 86400000;    // 1 day

struct RetentionWindows {
  uint64_t memory_ms = kDefaultForgottenRetentionMs;
  uint64_t connector_ms = kDefaultConnectorRetentionMs;

  uint64_t for_origin(RecordOrigin origin) const {
    switch (origin) {
      case RecordOrigin::kMemory: return memory_ms;
      case RecordOrigin::kConnectorChunk: return connector_ms;
      case RecordOrigin::kCompressed: break;
    }
    return std::min(memory_ms, connector_ms);
  }
};

// What a compaction job purges: forgotten memories after `retention_ms`,
// connector pieces after the connector retention in force.
struct PurgeParameters {
  uint64_t retention_ms = kDefaultForgottenRetentionMs;
  bool connector_retention_on = false;
  uint64_t connector_retention_ms = kDefaultConnectorRetentionMs;

  // The smaller of the two when the connector retention is on, else the
  // retention.
  uint64_t connector_retention_in_force() const {
    return connector_retention_on ? std::min(connector_retention_ms, retention_ms) : retention_ms;
  }
  RetentionWindows windows() const { return RetentionWindows{retention_ms, connector_retention_in_force()}; }
};

// now - then, 0 when then lies in the future.
inline uint64_t elapsed_ms(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// A forgotten memory record's body (sections as stored) is past its window
// at `now`: it has a deleted_at at least its window ago.
bool forgotten_content_due(const DataBody& body, uint64_t now, const RetentionWindows& windows,
                           const RecordDocuments& documents);
bool forgotten_content_due(const DataView& body, uint64_t now, const RetentionWindows& windows,
                           const RecordDocuments& documents);

struct PurgeCheck {
  enum class Outcome : uint8_t { kNotPurgeable, kPurgeable, kUnreadable };
  Outcome outcome = Outcome::kNotPurgeable;
  // When purgeable: the record's incoming edges other than "supersedes",
  // whose outgoing ends must lose their edge to the purged record.
  std::vector<EdgeRef> incoming_edges;

  bool operator==(const PurgeCheck&) const = default;
};

// Reads the entry's record: a CRC mismatch is unreadable (its segment must
// stay in place), any other read error is returned. Purgeable only for a
// forgotten memory record (an entry of type 1 marked deleted whose record is
// a data record) that is past its window.
EngineResult<PurgeCheck> tombstone_purge_check(const fs::path& dir, const IndexEntry& entry, uint64_t now,
                                               const RetentionWindows& windows, const RecordDocuments& documents, FileSystem& fsys);
// The same for a record already read at the entry's location.
EngineResult<PurgeCheck> tombstone_purge_check_of(const EngineResult<SegmentRecord>& read, const IndexEntry& entry,
                                                  uint64_t now, const RetentionWindows& windows,
                                                  const RecordDocuments& documents);
// The same for a record decoded in place (a failed read or decode as
// `read`'s error).
EngineResult<PurgeCheck> tombstone_purge_check_of(const EngineStatus& read, const RecordView& record,
                                                  const IndexEntry& entry, uint64_t now,
                                                  const RetentionWindows& windows, const RecordDocuments& documents);
// The same through window readers, for passes that check many entries in
// (segment, offset) order.
EngineResult<PurgeCheck> tombstone_purge_check(SegmentWindowReaders& reads, const IndexEntry& entry, uint64_t now,
                                               const RetentionWindows& windows, const RecordDocuments& documents);

}  // namespace tq::store
