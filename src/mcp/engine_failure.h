// How a store engine failure reaches an MCP client: its error code, its
// JSON-RPC code, its message and the log line some of them leave. Failures
// are described with EngineFailure, so that ports and tests need not build
// engine errors; engine_error_map.h makes one from an EngineError (the kinds
// are in the engine's order). Also the partition refusals that are worded
// as engine failures. Pure builders; write only their log lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/rpc.h"

namespace tq::mcp {

enum class EngineKind : uint8_t {
  kIo,
  kTruncated,
  kCorrupt,
  kCrcMismatch,
  kSegmentHeaderMismatch,
  kIncompleteGroup,
  kInsufficientTrainingData,
  kEmbedding,
  kConfig,
  kDocumentExtraction,
  kStoreLocked,
  kCloudSyncedDataDir,
  kRecoveryRequired,
  kRelationTargetNotFound,
  kSupersedesConflict,
  kPendingConflict,
  kReservedPartitionName,
  kDuplicatePartitionName,
  kPartitionNotFound,
  kDefaultPartitionImmutable,
  kCrossPartitionEdge,
  kRequiresNewerEngine,
  kDictionaryUnavailable,
  kBackup,
};

struct EngineFailure {
  EngineKind kind = EngineKind::kIo;
  // The kind's own text (for Io the I/O error's text).
  std::string detail;
  // The engine's display text ("partition not found: ...").
  std::string display;
  // Io: the device is full or a quota is exhausted. RecoveryRequired: the
  // detail reports such a failure.
  bool disk_full = false;
};

// The tool error of an engine failure; writes the "[tavelquorn_stdio] "
// line of the kinds that have one.
RpcError engine_failure_to_mcp_error(const EngineFailure& failure);

// "partition not found: no such partition: <id>; next: call partition_list
// for the current ids"
RpcError unknown_partition_id_error(std::string_view id_text);
// An unknown partition named by "id:<ulid>" or by display name.
RpcError unknown_partition_target_error(std::string_view asked, std::string_view id_text);
// The refusal of a name reserved for importers' private partitions.
RpcError check_importer_partition_name(std::string_view name, std::vector<std::string> source_kind_display_names);

// The text between double quotes, with backslash escapes for quotes,
// backslashes and control characters.
std::string quote_with_escapes(std::string_view text);

}  // namespace tq::mcp
