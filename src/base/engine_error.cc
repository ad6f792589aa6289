/*
 * Builds the store's errors and turns them into text. A failed system call enters through
 * IoError::from_os, which sorts its number into a coarse kind and composes the message;
 * EngineError::io or from_io then wraps it. The factories here fill just the fields their kind
 * uses, and to_string and engine_error_debug_text switch on the kind to read those fields back.
 * is_disk_full_error works from text alone and relies on the "(os error N)" ending that from_os
 * writes.
 */
#include "base/engine_error.h"

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace tq {

namespace {

// EROFS, a read-only file system, counts as PermissionDenied. EDQUOT shares StorageFull with
// ENOSPC, which is what makes is_disk_full true for an exhausted quota. UnexpectedEof, InvalidData
// and WriteZero never come from here.
IoErrorKind kind_of_os_code(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case ENOSPC:
    case EDQUOT:
      return IoErrorKind::StorageFull;
    case EINTR:
      return IoErrorKind::Interrupted;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    default:
      return IoErrorKind::Other;
  }
}

}  // namespace

IoError IoError::from_os(int os_code, std::string_view context) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling buf.
  const char* sys = strerror_r(os_code, buf, sizeof buf);
  std::string text;
  if (!context.empty()) {
    text.append(context);
    text.append(": ");
  }
  // On Linux, ENOENT with the context "open a.log" gives "open a.log: No such file or directory
  // (os error 2)"; without a context the text starts at the system's wording.
  text.append(sys);
  text.append(" (os error ");
  text.append(std::to_string(os_code));
  text.append(")");
  IoError e(kind_of_os_code(os_code), std::move(text));
  e.os_code_ = os_code;
  return e;
}

IoError IoError::carrying(EngineError inner, std::string text) {
  IoError e(IoErrorKind::InvalidData, std::move(text));
  // EngineError holds an IoError by value, so the carried error has to sit behind a pointer to
  // break the cycle. Copies of this IoError share the one const object.
  e.inner_ = std::make_shared<const EngineError>(std::move(inner));
  return e;
}

EngineError EngineError::io(IoError error) {
  EngineError e;
  e.kind_ = Kind::Io;
  e.io_ = std::move(error);
  return e;
}

EngineError EngineError::from_io(const IoError& error) {
  // inner is null unless the error came from carrying. Any other carried kind becomes Io here and
  // stays reachable through io_error()->inner().
  if (const EngineError* inner = error.inner(); inner && inner->kind() == Kind::RequiresNewerEngine)
    return *inner;
  return io(error);
}

EngineError EngineError::crc_mismatch(uint32_t expected, uint32_t computed) {
  EngineError e;
  e.kind_ = Kind::CrcMismatch;
  e.expected_ = expected;
  e.computed_ = computed;
  return e;
}

EngineError EngineError::dictionary_unavailable(uint16_t dict_id) {
  EngineError e;
  e.kind_ = Kind::DictionaryUnavailable;
  e.dict_id_ = dict_id;
  return e;
}

std::string EngineError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      // A default-constructed EngineError has kind Io but no IoError, so the payload may be
      // absent.
      return "i/o error: " + (io_ ? io_->text() : std::string());
    case Kind::Truncated: return "truncated: " + message_;
    case Kind::Corrupt: return "corrupt: " + message_;
    case Kind::CrcMismatch:
      return "crc mismatch: expected 0x" + base::lower_hex8(expected_) + ", computed 0x" + base::lower_hex8(computed_);
    case Kind::SegmentHeaderMismatch: return "segment header mismatch: " + message_;
    case Kind::IncompleteGroup: return "commit group incomplete: " + message_;
    case Kind::InsufficientTrainingData: return "insufficient training data: " + message_;
    case Kind::Embedding: return "embedding failed: " + message_;
    case Kind::Config: return "config error: " + message_;
    case Kind::DocumentExtraction: return "document extraction failed: " + message_;
    case Kind::StoreLocked: return "store locked: " + message_;
    case Kind::CloudSyncedDataDir: return "cloud-synced data directory: " + message_;
    case Kind::RecoveryRequired: return "recovery required: " + message_;
    case Kind::RelationTargetNotFound: return "relation target not found: " + message_;
    case Kind::SupersedesConflict: return "supersedes conflict: " + message_;
    case Kind::PendingConflict: return "pending conflict: " + message_;
    case Kind::ReservedPartitionName: return "reserved partition name: " + message_;
    case Kind::DuplicatePartitionName: return "duplicate partition name: " + message_;
    case Kind::PartitionNotFound: return "partition not found: " + message_;
    case Kind::DefaultPartitionImmutable: return "refused for the default partition: " + message_;
    case Kind::CrossPartitionEdge: return "cross-partition edge: " + message_;
    case Kind::RequiresNewerEngine: return "requires a newer engine build: " + message_;
    case Kind::DictionaryUnavailable:
      return "record is compressed with dictionary dict_id=" + std::to_string(dict_id_) +
             ", which this engine build can read but has not loaded: the Dictionary record is "
             "missing from this process's view of the store (not data damage to the record itself)";
    case Kind::Backup: return "backup/restore: " + message_;
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return message_;
}

std::string_view engine_error_kind_name(EngineError::Kind kind) {
  // Indexed by the enumerator's value, so the order must match Kind: CrcMismatch is 3 and picks
  // the fourth name. A kind inserted in the enum but not here would shift the names after it.
  static constexpr std::string_view kNames[] = {
      "Io", "Truncated", "Corrupt", "CrcMismatch", "SegmentHeaderMismatch", "IncompleteGroup",
      "InsufficientTrainingData", "Embedding", "Config", "DocumentExtraction", "StoreLocked",
      "CloudSyncedDataDir", "RecoveryRequired", "RelationTargetNotFound", "SupersedesConflict",
      "PendingConflict", "ReservedPartitionName", "DuplicatePartitionName", "PartitionNotFound",
      "DefaultPartitionImmutable", "CrossPartitionEdge", "RequiresNewerEngine",
      "DictionaryUnavailable", "Backup"};
  auto i = static_cast<size_t>(kind);
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

std::string engine_error_debug_text(const EngineError& error) {
  const std::string name(engine_error_kind_name(error.kind()));
  switch (error.kind()) {
    case EngineError::Kind::Io:
      return name + "(" + base::debug_quoted(error.io_error() ? error.io_error()->text() : std::string()) + ")";
    case EngineError::Kind::CrcMismatch:
      // The checksums are decimal here, while to_string shows them in hexadecimal.
      return name + " { expected: " + std::to_string(error.expected_crc()) +
             ", computed: " + std::to_string(error.computed_crc()) + " }";
    case EngineError::Kind::DictionaryUnavailable:
      return name + " { dict_id: " + std::to_string(error.dict_id()) + " }";
    default:
      return name + "(" + base::debug_quoted(error.message()) + ")";
  }
}

bool is_disk_full_error(std::string_view text) {
  const std::string lower = base::ascii_lower(text);
  // The closing parenthesis is part of the match: with ENOSPC at 28, "(os error 280)" does not
  // count. These forms and the phrases below must stay in lower case, because they are searched
  // for in the lowered text.
  static const std::string kOsForms[] = {
      "(os error " + std::to_string(ENOSPC) + ")",
      "(os error " + std::to_string(EDQUOT) + ")",
  };
  for (std::string_view phrase : {"no space left on device", "disk quota exceeded", "disc quota exceeded",
                                   "no storage space", "not enough space on the disk"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  for (const std::string& form : kOsForms) {
    if (lower.find(form) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tq
