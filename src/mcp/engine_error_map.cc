/*
 * Flattens an EngineError into an EngineFailure, from which engine_failure.cc builds the client's
 * answer. The kind is carried over by number, under compile-time checks, and a switch then fills
 * in the detail text and the disk-full flag according to where each kind keeps them.
 */
#include "mcp/engine_error_map.h"

#include <cstdint>

#include "engine/engine_errors.h"

namespace tq::mcp {
namespace {

using Kind = EngineError::Kind;

// Compares positions, not names: StoreLocked is 10 in both lists. Inserting a kind in the middle
// of one list alone stops the build, but one appended at the end of the engine's list passes; the
// cast then gives a number without an EngineKind name, which engine_failure_to_mcp_error answers
// as an internal error.
constexpr bool same(EngineKind ours, Kind theirs) {
  return static_cast<uint8_t>(ours) == static_cast<uint8_t>(theirs);
}

// The conversion below is a cast; these hold it to the engine's order.
static_assert(same(EngineKind::kIo, Kind::Io) && same(EngineKind::kTruncated, Kind::Truncated) &&
              same(EngineKind::kCorrupt, Kind::Corrupt) && same(EngineKind::kCrcMismatch, Kind::CrcMismatch) &&
              same(EngineKind::kSegmentHeaderMismatch, Kind::SegmentHeaderMismatch) &&
              same(EngineKind::kIncompleteGroup, Kind::IncompleteGroup) &&
              same(EngineKind::kInsufficientTrainingData, Kind::InsufficientTrainingData) &&
              same(EngineKind::kEmbedding, Kind::Embedding) && same(EngineKind::kConfig, Kind::Config) &&
              same(EngineKind::kDocumentExtraction, Kind::DocumentExtraction) &&
              same(EngineKind::kStoreLocked, Kind::StoreLocked) &&
              same(EngineKind::kCloudSyncedDataDir, Kind::CloudSyncedDataDir) &&
              same(EngineKind::kRecoveryRequired, Kind::RecoveryRequired) &&
              same(EngineKind::kRelationTargetNotFound, Kind::RelationTargetNotFound) &&
              same(EngineKind::kSupersedesConflict, Kind::SupersedesConflict) &&
              same(EngineKind::kPendingConflict, Kind::PendingConflict) &&
              same(EngineKind::kReservedPartitionName, Kind::ReservedPartitionName) &&
              same(EngineKind::kDuplicatePartitionName, Kind::DuplicatePartitionName) &&
              same(EngineKind::kPartitionNotFound, Kind::PartitionNotFound) &&
              same(EngineKind::kDefaultPartitionImmutable, Kind::DefaultPartitionImmutable) &&
              same(EngineKind::kCrossPartitionEdge, Kind::CrossPartitionEdge) &&
              same(EngineKind::kRequiresNewerEngine, Kind::RequiresNewerEngine) &&
              same(EngineKind::kDictionaryUnavailable, Kind::DictionaryUnavailable) &&
              same(EngineKind::kBackup, Kind::Backup));

}  // namespace

EngineFailure engine_failure_of(const EngineError& error) {
  EngineFailure failure;
  failure.kind = static_cast<EngineKind>(error.kind());
  failure.display = error.to_string();
  switch (error.kind()) {
    case Kind::Io:
      // Without an attached I/O error the detail stays empty and disk_full stays false, so the
      // failure is reported as a plain I/O error.
      if (const IoError* io = error.io_error()) {
        failure.detail = io->text();
        // Linux's full-device and quota errors (ENOSPC, EDQUOT) are what the
        // classification names; the other system's disk-full numbers mean
        // something else here (39 is ENOTEMPTY).
        failure.disk_full = io->is_disk_full();
      }
      break;
    case Kind::CrcMismatch:
    case Kind::DictionaryUnavailable:
      failure.detail = failure.display;
      break;
    // This kind has only its message to go by, so the full-disk judgement is made from the text.
    case Kind::RecoveryRequired:
      failure.detail = error.message();
      failure.disk_full = engine::is_disk_full_error(failure.detail);
      break;
    default:
      failure.detail = error.message();
      break;
  }
  return failure;
}

// Builds the failure first, so engine errors and hand-made failures get their codes and wording
// from the same switch.
RpcError engine_error_to_mcp_error(const EngineError& error) {
  return engine_failure_to_mcp_error(engine_failure_of(error));
}

}  // namespace tq::mcp
