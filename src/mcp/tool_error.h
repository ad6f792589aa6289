// The one shape of every tool failure: a JSON-RPC error whose message is a
// sentence for the calling model (most end with a "next:" hint) and whose
// data names the failure with a fixed `error_code`. Owns the code table,
// the standard data object, the normalisation every outgoing error passes
// through, the usage-log status of a finished call and the store-busy
// answer. Pure builders; touch nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mcp/rpc.h"

namespace tq::mcp {

enum class ToolErrorCode : uint8_t {
  kInvalidParams = 0,
  kInvalidKey,
  kEmptyText,
  kTextTooLong,
  kInvalidTag,
  kInvalidScope,
  kInvalidForgetMode,
  kInvalidPartitionTarget,
  kContextWindowExceeded,
  kRelationTargetNotFound,
  kSupersedesConflict,
  kPendingConflict,
  kReservedPartitionName,
  kDuplicatePartitionName,
  kPartitionNotFound,
  kDefaultPartitionImmutable,
  kCrossPartitionEdge,
  kEmbeddingFailed,
  kStorageIo,
  kStoreCorrupt,
  kRecoveryRequired,
  kStorageFull,
  kStoreLocked,
  kUsageLogUnavailable,
  kBusy,
  kStoreBusy,
  kRelayScope,
  kRateLimited,
  kInternal,
};
inline constexpr size_t kToolErrorCodeCount = 29;

// "invalid_params", ...; the name that goes into `error_code`.
std::string_view tool_error_code_name(ToolErrorCode code);

// {"status": "error", "error_code": <name>}
Json tool_error_data(ToolErrorCode code);
// A JSON-RPC error with the standard data object of `code`.
RpcError tool_error(int rpc_code, ToolErrorCode code, std::string message);
// -32602 with the data object of invalid_params.
RpcError invalid_params_error(std::string message);
// A refusal whose data holds only {"error_code": <name>}; code -32600.
RpcError error_with_code(std::string_view code_name, std::string message);

// What a tools/call answers: a CallToolResult object ({"content", ...}, made
// by the catalogue from a result record) or an error object.
using ToolOutcome = RpcResult<Json>;

// Gives every error a data object that carries an `error_code`: data absent
// or not an object becomes the standard object (invalid_params for -32602,
// internal otherwise); an object without a text `error_code` gets "status"
// and "error_code" set; an object with one is left alone.
RpcError ensure_error_code(RpcError error);

// (status, error_code) as the usage log records a finished call.
std::pair<std::string, std::optional<std::string>> call_outcome_status(const ToolOutcome& outcome);

// Who holds the store, for the store-busy answer: a registered holder's name
// (or its kind's name) and how long it has held it.
struct LockHolder {
  std::string name;
  std::chrono::nanoseconds held{0};
};
RpcError store_busy_error(const std::optional<LockHolder>& holder);

// The per-minute refusal of destructive calls. The limit counts the calls
// of every tool in `shared_by` ("forget and partition_archive") together,
// so the message names that shared count rather than the refused tool's
// own; `scope_text` is "on one connection" or "for this client".
RpcError rate_limited_error(std::string_view tool, std::string_view shared_by, uint64_t limit, uint64_t count,
                            std::chrono::nanoseconds wait, std::string_view scope_text);

// Whole milliseconds of a duration (seconds × 1000 + nanoseconds ÷ 1e6).
uint64_t whole_ms(std::chrono::nanoseconds d);

}  // namespace tq::mcp
