/*
 * Turns a store engine failure into the JSON-RPC error a client receives. One switch over the
 * error's kind chooses the two codes and the message: a fixed text for I/O, lock and recovery
 * failures, the engine's own wording for the others. Where the fixed text hides the detail, that
 * detail goes to the log instead. The partition refusals build an EngineError themselves and pass
 * it through the same switch, so their codes and display form match those of a failure the engine
 * raised.
 */
#include "handlers/engine_error_map.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "engine/engine_errors.h"
#include "mcp/tool_error.h"

namespace tq::handlers {
namespace {

using Kind = EngineError::Kind;
using mcp::ToolErrorCode;

// Shared by the I/O and the recovery branch, so a full disk reads the same to the client whichever
// kind reported it.
constexpr std::string_view kDiskFullMessage =
    "the disk is full, so the save was not made; recall still works; next: free some disk space, and saves "
    "usually resume on their own within a minute";

void error_stdio_line(std::string_view text) { base::log_text_with_tag("tavelquorn_stdio", text); }

// The detail is written to the log alone; the client sees only the fixed message.
mcp::RpcError disk_full(std::string_view detail) {
  error_stdio_line("disk full: " + std::string(detail));
  return mcp::tool_error(mcp::kInternalError, ToolErrorCode::kStorageFull, std::string(kDiskFullMessage));
}

// The kinds whose message is the engine's own display text.
mcp::RpcError displayed(int code, ToolErrorCode error_code, const EngineError& error) {
  return mcp::tool_error(code, error_code, error.to_string());
}

}  // namespace

mcp::RpcError engine_error_to_mcp_error(const EngineError& error) {
  // There is no default label, and the kinds without a code of their own are listed at the end, so
  // a compiler that checks enum switches can point out a kind added later.
  switch (error.kind()) {
    case Kind::Io: {
      // The pointer is tested before use: without an IoError the display text serves as the
      // detail, and the failure cannot count as a full disk.
      const IoError* io = error.io_error();
      const std::string detail = io ? io->text() : error.to_string();
      if (io && io->is_disk_full()) return disk_full(detail);
      error_stdio_line("i/o error: " + detail);
      return mcp::tool_error(mcp::kInternalError, ToolErrorCode::kStorageIo,
                             "a storage i/o error occurred; next: retry once, then run tavelquorn_admin status and "
                             "read the server's stderr log (daemon.stderr.log) for the detail");
    }
    case Kind::Truncated:
    case Kind::Corrupt:
    case Kind::CrcMismatch:
    case Kind::SegmentHeaderMismatch:
    case Kind::IncompleteGroup:
      return displayed(mcp::kInternalError, ToolErrorCode::kStoreCorrupt, error);
    case Kind::Embedding:
      // This case is recognised by the words of the message. Rewording them where the error is
      // raised would move the answer to the plain embedding failure below, with an internal error
      // code and no advice to split the text.
      if (error.message().find("context window") != std::string::npos) {
        return mcp::tool_error(mcp::kInvalidParams, ToolErrorCode::kContextWindowExceeded,
                               error.message() +
                                   "; split the text into smaller pieces and call remember/recall on each piece "
                                   "separately.");
      }
      return displayed(mcp::kInternalError, ToolErrorCode::kEmbeddingFailed, error);
    case Kind::StoreLocked:
      error_stdio_line("store locked: " + error.message());
      return mcp::tool_error(mcp::kInternalError, ToolErrorCode::kStoreLocked,
                             "this store is already open by another process; next: run tavelquorn_admin status to "
                             "see which process holds the lock, then stop it or wait and retry");
    case Kind::RecoveryRequired:
      // Tested before the general answer, because a full disk has its own remedy, and the recovery
      // text would send the reader to the status command and the log instead.
      if (is_disk_full_error(error.message())) return disk_full(error.message());
      error_stdio_line("recovery required: " + error.message());
      return mcp::tool_error(mcp::kInternalError, ToolErrorCode::kRecoveryRequired,
                             "this store needs attention before it can be used further; next: run tavelquorn_admin "
                             "status, then read the server's stderr log for the recovery detail");
    // From here to CrossPartitionEdge the request's own arguments are at fault, so the JSON-RPC
    // code is invalid params, not internal error.
    case Kind::RelationTargetNotFound:
      return displayed(mcp::kInvalidParams, ToolErrorCode::kRelationTargetNotFound, error);
    case Kind::SupersedesConflict:
      return displayed(mcp::kInvalidParams, ToolErrorCode::kSupersedesConflict, error);
    case Kind::PendingConflict:
      return displayed(mcp::kInvalidParams, ToolErrorCode::kPendingConflict, error);
    case Kind::ReservedPartitionName:
      return displayed(mcp::kInvalidParams, ToolErrorCode::kReservedPartitionName, error);
    case Kind::DuplicatePartitionName:
      return displayed(mcp::kInvalidParams, ToolErrorCode::kDuplicatePartitionName, error);
    case Kind::PartitionNotFound:
      return displayed(mcp::kInvalidParams, ToolErrorCode::kPartitionNotFound, error);
    case Kind::DefaultPartitionImmutable:
      return displayed(mcp::kInvalidParams, ToolErrorCode::kDefaultPartitionImmutable, error);
    case Kind::CrossPartitionEdge:
      return displayed(mcp::kInvalidParams, ToolErrorCode::kCrossPartitionEdge, error);
    case Kind::InsufficientTrainingData:
    case Kind::Config:
    case Kind::DocumentExtraction:
    case Kind::CloudSyncedDataDir:
    case Kind::RequiresNewerEngine:
    case Kind::DictionaryUnavailable:
    case Kind::Backup:
      break;
  }
  // Reached by the kinds that break above, and by a value that matches no case.
  return displayed(mcp::kInternalError, ToolErrorCode::kInternal, error);
}

mcp::RpcError unknown_partition_id_error(std::string_view id_text) {
  return engine_error_to_mcp_error(
      EngineError(Kind::PartitionNotFound, "no such partition: " + std::string(id_text) +
                                               "; next: call partition_list for the current ids"));
}

mcp::RpcError unknown_partition_target_error(std::string_view asked, std::string_view id_text) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test:
  // "id:01AB" takes the id wording, "my id:01AB" the name wording. The id wording prints id_text,
  // while the name wording quotes asked and leaves id_text unused.
  if (asked.rfind("id:", 0) == 0) {
    return engine_error_to_mcp_error(
        EngineError(Kind::PartitionNotFound,
                    "no such partition: " + std::string(id_text) +
                        "; next: call partition_list to see every partition's id, archived ones included"));
  }
  return engine_error_to_mcp_error(
      EngineError(Kind::PartitionNotFound,
                  "no active partition named " + base::debug_quoted(asked) +
                      "; next: call partition_list to see the names, or partition_create to make it"));
}

// Builds the refusal unconditionally: it does not look whether name is among names, so the caller
// must have decided that already.
mcp::RpcError check_importer_partition_name(std::string_view name, std::vector<std::string> names) {
  // The vector was taken by value, so sorting leaves the caller's list alone. It makes the message
  // independent of the order the names came in: "b" and "a" give "a, b".
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const std::string& n : names) {
    if (!joined.empty()) joined += ", ";
    joined += n;
  }
  return engine_error_to_mcp_error(
      EngineError(Kind::ReservedPartitionName,
                  base::debug_quoted(base::trim_unicode_space(name)) +
                      " is reserved for the partitions private importers write into (" + joined +
                      "), so a remote connection cannot create, rename to or restore under it; pick a different name"));
}

}  // namespace tq::handlers
