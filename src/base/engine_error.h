// EngineError: the one error type of the store engine, and IoError, the
// file-system or library failure it may carry. Every engine operation returns
// its value or one EngineError; callers decide by kind, never by parsing text.
// It stands in base so that every layer that reports or maps store failures
// (the store files, the engine, the tool handlers) reads one type without
// depending on the store. This module owns the kinds (in their fixed order),
// their display texts and the conversion from an I/O error. It touches no
// files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tq {

class EngineError;

// What went wrong at the file or library level, coarse enough for callers to
// tell a full disk or a missing file from anything else.
enum class IoErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  UnexpectedEof,
  InvalidData,
  InvalidInput,
  StorageFull,
  WriteZero,
  Interrupted,
  Other,
};

class IoError {
 public:
  IoError() = default;
  IoError(IoErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  // From an operating-system error number; `context` (what was being done,
  // usually naming the path) is put in front of the system's own text.
  static IoError from_os(int os_code, std::string_view context = {});
  // An invalid-data error that carries an EngineError inside it, so that code
  // passing only I/O errors along still delivers that kind.
  static IoError carrying(EngineError inner, std::string text);

  IoErrorKind kind() const { return kind_; }
  int os_code() const { return os_code_; }
  const std::string& text() const { return text_; }
  const EngineError* inner() const { return inner_.get(); }

  // A full disk or an exhausted quota.
  bool is_disk_full() const { return kind_ == IoErrorKind::StorageFull; }
  bool is_not_found() const { return kind_ == IoErrorKind::NotFound; }

 private:
  IoErrorKind kind_ = IoErrorKind::Other;
  int os_code_ = 0;
  std::string text_;
  std::shared_ptr<const EngineError> inner_;
};

template <typename T>
using IoResult = Result<T, IoError>;
using IoStatus = Status<IoError>;

class EngineError {
 public:
  // The declared order is part of the engine's contract.
  enum class Kind : uint8_t {
    Io,
    Truncated,
    Corrupt,
    CrcMismatch,
    SegmentHeaderMismatch,
    IncompleteGroup,
    InsufficientTrainingData,
    Embedding,
    Config,
    DocumentExtraction,
    StoreLocked,
    CloudSyncedDataDir,
    RecoveryRequired,
    RelationTargetNotFound,
    SupersedesConflict,
    PendingConflict,
    ReservedPartitionName,
    DuplicatePartitionName,
    PartitionNotFound,
    DefaultPartitionImmutable,
    CrossPartitionEdge,
    RequiresNewerEngine,
    DictionaryUnavailable,
    Backup,
  };

  EngineError() = default;
  // Any kind whose payload is a message text.
  EngineError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static EngineError io(IoError error);
  // Keeps a RequiresNewerEngine carried inside the I/O error; everything else
  // becomes Io holding the I/O error unchanged.
  static EngineError from_io(const IoError& error);
  static EngineError crc_mismatch(uint32_t expected, uint32_t computed);
  static EngineError dictionary_unavailable(uint16_t dict_id);

  static EngineError truncated(std::string m) { return {Kind::Truncated, std::move(m)}; }
  static EngineError corrupt(std::string m) { return {Kind::Corrupt, std::move(m)}; }
  static EngineError incomplete_group(std::string m) { return {Kind::IncompleteGroup, std::move(m)}; }
  static EngineError config(std::string m) { return {Kind::Config, std::move(m)}; }
  static EngineError store_locked(std::string m) { return {Kind::StoreLocked, std::move(m)}; }
  static EngineError recovery_required(std::string m) { return {Kind::RecoveryRequired, std::move(m)}; }
  static EngineError requires_newer_engine(std::string m) { return {Kind::RequiresNewerEngine, std::move(m)}; }
  static EngineError backup(std::string m) { return {Kind::Backup, std::move(m)}; }
  static EngineError embedding(std::string m) { return {Kind::Embedding, std::move(m)}; }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // The payload text of message kinds; empty for Io, CrcMismatch and
  // DictionaryUnavailable.
  const std::string& message() const { return message_; }
  const IoError* io_error() const { return io_ ? &*io_ : nullptr; }
  uint32_t expected_crc() const { return expected_; }
  uint32_t computed_crc() const { return computed_; }
  uint16_t dict_id() const { return dict_id_; }

  // The one-line display text: a fixed prefix and the payload.
  std::string to_string() const;

 private:
  Kind kind_ = Kind::Io;
  std::string message_;
  std::optional<IoError> io_;
  uint32_t expected_ = 0;
  uint32_t computed_ = 0;
  uint16_t dict_id_ = 0;
};

std::string_view engine_error_kind_name(EngineError::Kind kind);

// The error's debug form for a console tool's last line: the kind's name
// and its payload in parentheses, a text payload quoted and escaped
// (`Backup("...")`); CrcMismatch and DictionaryUnavailable show their
// numbers as named fields in braces, Io the I/O error's text quoted.
std::string engine_error_debug_text(const EngineError& error);

// Whether an error's text says the disk or the user's quota is full: the
// system's own wordings, and the "(os error N)" forms that this platform's
// ENOSPC and EDQUOT take. ASCII letters compare in any case. For texts that
// arrive without their error (a record another process wrote, a message
// passed on).
bool is_disk_full_error(std::string_view text);

template <typename T>
using EngineResult = Result<T, EngineError>;
using EngineStatus = Status<EngineError>;

}  // namespace tq
