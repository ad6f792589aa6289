/*
 * Chooses the codes, the message and the log line for an EngineFailure. One switch on the kind
 * does the work: failures tied to what the caller asked for become kInvalidParams, the others
 * kInternalError. The message is either the engine's display text or a fixed sentence with a next
 * step, and where it is fixed the detail goes to the log instead. The partition refusals at the
 * end fill in an EngineFailure by hand and send it through the same switch, so they read like the
 * engine's own.
 */
#include "mcp/engine_failure.h"

#include <algorithm>
#include <cstdio>

#include "base/log.h"
#include "base/text.h"
#include "mcp/tool_error.h"

namespace tq::mcp {
namespace {

// Shared by the two kinds that can report a full disk, so the client gets the same advice
// whichever of them the engine raised.
constexpr std::string_view kDiskFullMessage =
    "the disk is full, so the save was not made; recall still works; next: free some disk space, and saves "
    "usually resume on their own within a minute";

void stdio_line(std::string_view text) { base::log_text_with_tag("tavelquorn_stdio", text); }

// Sends display only. A failure built by hand must therefore repeat its detail inside display, or
// the client never sees it.
RpcError display_error(int code, ToolErrorCode ec, const EngineFailure& f) { return tool_error(code, ec, f.display); }

}  // namespace

RpcError engine_failure_to_mcp_error(const EngineFailure& f) {
  switch (f.kind) {
    case EngineKind::kIo:
      // Both I/O branches keep the detail out of the answer and write it to the log, which the
      // second message tells the reader to consult.
      if (f.disk_full) {
        stdio_line("disk full: " + f.detail);
        return tool_error(kInternalError, ToolErrorCode::kStorageFull, std::string(kDiskFullMessage));
      }
      stdio_line("i/o error: " + f.detail);
      return tool_error(kInternalError, ToolErrorCode::kStorageIo,
                        "a storage i/o error occurred; next: retry once, then run tavelquorn_admin status and "
                        "read the server's stderr log (daemon.stderr.log) for the detail");
    case EngineKind::kTruncated:
    case EngineKind::kCorrupt:
    case EngineKind::kCrcMismatch:
    case EngineKind::kSegmentHeaderMismatch:
    case EngineKind::kIncompleteGroup:
      return display_error(kInternalError, ToolErrorCode::kStoreCorrupt, f);
    case EngineKind::kEmbedding:
      // An oversized text has no kind of its own and is recognised by these words in the detail.
      // If the engine's wording changes, such a failure falls to the line below and becomes an
      // internal error without the advice to split the text.
      if (f.detail.find("context window") != std::string::npos) {
        return tool_error(kInvalidParams, ToolErrorCode::kContextWindowExceeded,
                          f.detail +
                              "; split the text into smaller pieces and call remember/recall on each piece "
                              "separately.");
      }
      return display_error(kInternalError, ToolErrorCode::kEmbeddingFailed, f);
    case EngineKind::kStoreLocked:
      stdio_line("store locked: " + f.detail);
      return tool_error(kInternalError, ToolErrorCode::kStoreLocked,
                        "this store is already open by another process; next: run tavelquorn_admin status to see "
                        "which process holds the lock, then stop it or wait and retry");
    case EngineKind::kRecoveryRequired:
      // Tested first, because a full disk calls for freeing space and not for the recovery steps
      // that follow.
      if (f.disk_full) {
        stdio_line("disk full: " + f.detail);
        return tool_error(kInternalError, ToolErrorCode::kStorageFull, std::string(kDiskFullMessage));
      }
      stdio_line("recovery required: " + f.detail);
      return tool_error(kInternalError, ToolErrorCode::kRecoveryRequired,
                        "this store needs attention before it can be used further; next: run tavelquorn_admin "
                        "status, then read the server's stderr log for the recovery detail");
    case EngineKind::kRelationTargetNotFound:
      return display_error(kInvalidParams, ToolErrorCode::kRelationTargetNotFound, f);
    case EngineKind::kSupersedesConflict:
      return display_error(kInvalidParams, ToolErrorCode::kSupersedesConflict, f);
    case EngineKind::kPendingConflict:
      return display_error(kInvalidParams, ToolErrorCode::kPendingConflict, f);
    case EngineKind::kReservedPartitionName:
      return display_error(kInvalidParams, ToolErrorCode::kReservedPartitionName, f);
    case EngineKind::kDuplicatePartitionName:
      return display_error(kInvalidParams, ToolErrorCode::kDuplicatePartitionName, f);
    case EngineKind::kPartitionNotFound:
      return display_error(kInvalidParams, ToolErrorCode::kPartitionNotFound, f);
    case EngineKind::kDefaultPartitionImmutable:
      return display_error(kInvalidParams, ToolErrorCode::kDefaultPartitionImmutable, f);
    case EngineKind::kCrossPartitionEdge:
      return display_error(kInvalidParams, ToolErrorCode::kCrossPartitionEdge, f);
    // Listed without a default label, so that a compiler that checks enum switches can point out a
    // kind that has been added but not placed.
    case EngineKind::kInsufficientTrainingData:
    case EngineKind::kConfig:
    case EngineKind::kDocumentExtraction:
    case EngineKind::kCloudSyncedDataDir:
    case EngineKind::kRequiresNewerEngine:
    case EngineKind::kDictionaryUnavailable:
    case EngineKind::kBackup:
      break;
  }
  // Also reached by a kind value outside the enumeration, so every failure gets an answer.
  return display_error(kInternalError, ToolErrorCode::kInternal, f);
}

std::string quote_with_escapes(std::string_view text) { return base::debug_quoted(text); }

RpcError unknown_partition_id_error(std::string_view id_text) {
  EngineFailure f;
  f.kind = EngineKind::kPartitionNotFound;
  f.detail = "no such partition: " + std::string(id_text) + "; next: call partition_list for the current ids";
  f.display = "partition not found: " + f.detail;
  return engine_failure_to_mcp_error(f);
}

RpcError unknown_partition_target_error(std::string_view asked, std::string_view id_text) {
  EngineFailure f;
  f.kind = EngineKind::kPartitionNotFound;
  // rfind with position 0 can match only at the start, so this is a prefix test. "id:X" is
  // answered with id_text, unquoted; a plain name such as "Work" is answered with the asked text
  // in quotes, and id_text is then unused.
  if (asked.rfind("id:", 0) == 0) {
    f.detail = "no such partition: " + std::string(id_text) +
               "; next: call partition_list to see every partition's id, archived ones included";
  } else {
    f.detail = "no active partition named " + quote_with_escapes(asked) +
               "; next: call partition_list to see the names, or partition_create to make it";
  }
  f.display = "partition not found: " + f.detail;
  return engine_failure_to_mcp_error(f);
}

// Makes the refusal without testing the name: the caller must already have found it reserved. The
// list is taken by value because it is sorted here.
RpcError check_importer_partition_name(std::string_view name, std::vector<std::string> names) {
  // Sorting makes the message independent of the caller's order: "b" and "a" come out as "(a, b)",
  // and an empty list as "()".
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const std::string& n : names) {
    if (!joined.empty()) joined += ", ";
    joined += n;
  }
  EngineFailure f;
  f.kind = EngineKind::kReservedPartitionName;
  // Trimmed before quoting, so spaces around the asked name do not show in the message.
  f.detail = quote_with_escapes(base::trim_unicode_space(name)) +
             " is reserved for the partitions private importers write into (" + joined +
             "), so a remote connection cannot create, rename to or restore under it; pick a different name";
  f.display = "reserved partition name: " + f.detail;
  return engine_failure_to_mcp_error(f);
}

}  // namespace tq::mcp
